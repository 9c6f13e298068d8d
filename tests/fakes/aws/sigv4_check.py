#!/usr/bin/python3
# Checks one request's AWS Signature Version 4 the way AWS does, with
# Debian's python3-botocore (run by /usr/bin/python3 so that the system's
# package, not another copy on the PATH, computes the signature).
#
# Reads one JSON object on standard input:
#   {"method", "url", "headers": {lower-case name: value}, "body",
#    "service", "keys": {access key id: {"secret", "sessionToken"}}}
# and prints one JSON object:
#   {"valid": true, "accessKeyId", "region"} or
#   {"valid": false, "code": "InvalidClientTokenId" | "SignatureDoesNotMatch"
#    | "IncompleteSignature", "message", "expected", "canonical"}
import json
import re
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH = re.compile(
    r'^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, '
    r'SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$')


def verdict(code, message, **more):
    out = {'valid': False, 'code': code, 'message': message}
    out.update(more)
    return out


def check(given):
    headers = given.get('headers') or {}
    m = AUTH.match(headers.get('authorization', ''))
    if not m:
        return verdict('IncompleteSignature', 'The authorization header is not a Signature Version 4 one.')
    key_id, date, region, service, signed, signature = m.groups()
    key = (given.get('keys') or {}).get(key_id)
    if key is None:
        return verdict('InvalidClientTokenId', 'The security token included in the request is invalid.')
    want_token = key.get('sessionToken')
    if want_token and headers.get('x-amz-security-token') != want_token:
        return verdict('InvalidClientTokenId', 'The security token included in the request is invalid.')
    stamp = headers.get('x-amz-date', '')
    if stamp[:8] != date or service != given.get('service', 'sts'):
        return verdict('SignatureDoesNotMatch', 'The credential scope does not match the request.')
    names = signed.split(';')
    if 'host' not in names or 'x-amz-date' not in names:
        return verdict('SignatureDoesNotMatch', 'The host and x-amz-date headers must be signed.')
    if want_token and 'x-amz-security-token' not in names:
        return verdict('SignatureDoesNotMatch', 'The security token must be signed.')
    missing = [n for n in names if n not in headers]
    if missing:
        return verdict('SignatureDoesNotMatch', 'Signed headers were not sent: ' + ', '.join(missing))
    request = AWSRequest(method=given['method'], url=given['url'], data=given.get('body', '').encode('utf-8'),
                         headers={n: headers[n] for n in names})
    request.context['timestamp'] = stamp
    auth = SigV4Auth(Credentials(key_id, key.get('secret', ''), want_token), service, region)
    canonical = auth.canonical_request(request)
    expected = auth.signature(auth.string_to_sign(request, canonical), request)
    if expected != signature:
        return verdict('SignatureDoesNotMatch',
                       'The request signature we calculated does not match the signature you provided.',
                       expected=expected, canonical=canonical)
    return {'valid': True, 'accessKeyId': key_id, 'region': region}


print(json.dumps(check(json.load(sys.stdin))))
