#!/usr/bin/env node
// Plays the `claude` program for what the real one will not do on demand:
// bytes that are not UTF-8, very long lines, noise on standard error, a
// chosen exit code or signal, a grandchild process, hanging, floods of
// output.
//
// It runs the steps of the JSON file named by FAKE_CLAUDE_SCRIPT, in order.
// When FAKE_CLAUDE_RECORD names a file, it first writes there what it was
// started with: {"args":[...],"env":{...},"cwd":"...","pid":N}. When
// FAKE_CLAUDE_RECORD_LOG names a file, it appends that record there as one
// line, so a test sees every start in order.
//
// Steps (one object each; a step with "if_arg": TEXT runs only when one of
// the arguments is TEXT):
//   {"out": "text"}          a line on standard output
//   {"out_hex": "ff0a"}      raw bytes on standard output
//   {"err": "text"}          text on standard error, as is
//   {"lines": N, "line": T}  N copies of line T on standard output, fast
//   {"long": N}              one JSON line of about N bytes
//   {"file": PATH}           the bytes of a file on standard output, fast
//   {"grandchild": PATH}     starts a long sleep in its process group and
//                            writes its pid to PATH
//   {"sh": CMD}              runs `sh -c CMD` (standard streams on the null
//                            device) and waits for the shell to end; what it
//                            puts in the background stays
//   {"fds": PATH}            writes to PATH, as a JSON array, the descriptors a
//                            program it starts holds (what it inherits)
//   {"read_line": true}      waits for one line on standard input
//   {"control_answer": R}    waits for one control request on standard input
//                            and answers it: {"type":"control_response",
//                            "response":{"subtype":"success","request_id":
//                            <its id>,"response":R}}; with "request_id": T
//                            the answer names T instead
//   {"until_eof": true}      waits for the end of standard input
//   {"close_stdin": true}    closes standard input: later writes to it fail
//   {"sleep": MS}
//   {"hang": true}           waits forever
//   {"stdin_to": PATH}       from now on appends every input line to PATH
//   {"on_term": CODE, "term_err": T}  on SIGTERM writes T to standard error and
//                            exits with CODE (as the real one exits 143)
//   {"exit": CODE}
//   {"exit_once": PATH, "code": CODE}  exits with CODE unless PATH exists,
//                            which it makes first: the first of several
//                            starts fails, the next one goes on
//   {"signal": "SIGKILL"}    ends itself with the signal
'use strict';
const fs = require('fs');
const { spawn, spawnSync } = require('child_process');

if (process.argv.includes('--version')) {
  process.stdout.write((process.env.FAKE_CLAUDE_VERSION || '0.0.1') + ' (Claude Code)\n');
  process.exit(0);
}

if (process.env.FAKE_CLAUDE_RECORD) {
  // Written beside and renamed, so a test that waits for the file never
  // reads it half written.
  const record = process.env.FAKE_CLAUDE_RECORD;
  fs.writeFileSync(record + '.part', JSON.stringify({
    args: process.argv.slice(2), env: process.env, cwd: process.cwd(), pid: process.pid,
  }));
  fs.renameSync(record + '.part', record);
}
if (process.env.FAKE_CLAUDE_RECORD_LOG) {
  fs.appendFileSync(process.env.FAKE_CLAUDE_RECORD_LOG, JSON.stringify({
    args: process.argv.slice(2), env: process.env, cwd: process.cwd(), pid: process.pid,
  }) + '\n');
}

const steps = process.env.FAKE_CLAUDE_SCRIPT ? JSON.parse(fs.readFileSync(process.env.FAKE_CLAUDE_SCRIPT, 'utf8')) : [];

let stdinBuffer = '';
let stdinEnded = false;
const stdinWaiters = [];
let stdinCopy = null;
process.stdin.on('data', (d) => {
  stdinBuffer += d.toString('utf8');
  if (stdinCopy) fs.appendFileSync(stdinCopy, d);
  wake();
});
process.stdin.on('end', () => { stdinEnded = true; wake(); });
process.stdin.on('error', () => { stdinEnded = true; wake(); });
function wake() { while (stdinWaiters.length) stdinWaiters.shift()(); }
function stdinChange() { return new Promise((r) => stdinWaiters.push(r)); }

function write(stream, data) {
  return new Promise((resolve) => { if (stream.write(data)) resolve(); else stream.once('drain', resolve); });
}

async function writeLines(n, line) {
  const chunk = 512;
  const block = (line + '\n').repeat(chunk);
  let left = n;
  while (left >= chunk) { await write(process.stdout, block); left -= chunk; }
  if (left > 0) await write(process.stdout, (line + '\n').repeat(left));
}

async function main() {
  for (const s of steps) {
    if ('if_arg' in s && !process.argv.slice(2).includes(s.if_arg)) continue;
    if ('out' in s) await write(process.stdout, s.out + '\n');
    else if ('out_hex' in s) await write(process.stdout, Buffer.from(s.out_hex, 'hex'));
    else if ('err' in s) await write(process.stderr, s.err);
    else if ('lines' in s) await writeLines(s.lines, s.line);
    else if ('file' in s) await write(process.stdout, fs.readFileSync(s.file));
    else if ('long' in s) await write(process.stdout, JSON.stringify({ type: 'fake', text: 'x'.repeat(s.long) }) + '\n');
    else if ('grandchild' in s) {
      const c = spawn('sleep', ['1000'], { stdio: 'ignore' });
      fs.writeFileSync(s.grandchild, String(c.pid));
    } else if ('sh' in s) {
      spawnSync('sh', ['-c', s.sh], { stdio: 'ignore' });
    } else if ('fds' in s) {
      // Node opens its own descriptors close-on-exec (and marks its standard
      // three so too), so above 2 what lacks that flag was inherited.
      const fds = fs.readdirSync('/proc/self/fd').filter((fd) => {
        if (Number(fd) <= 2) return true;
        try {
          const flags = /flags:\s*([0-7]+)/.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'));
          return flags && (parseInt(flags[1], 8) & 0o2000000) === 0;
        } catch (e) {
          return false; // gone by now: the listing's own descriptor
        }
      }).sort((a, b) => a - b);
      fs.writeFileSync(s.fds, JSON.stringify(fds));
    } else if ('read_line' in s) {
      while (!stdinBuffer.includes('\n') && !stdinEnded) await stdinChange();
      stdinBuffer = stdinBuffer.slice(stdinBuffer.indexOf('\n') + 1);
    } else if ('control_answer' in s) {
      while (!stdinBuffer.includes('\n') && !stdinEnded) await stdinChange();
      const line = stdinBuffer.slice(0, stdinBuffer.indexOf('\n') + 1 || stdinBuffer.length);
      stdinBuffer = stdinBuffer.slice(line.length);
      let asked = null;
      try { asked = JSON.parse(line).request_id; } catch (e) { asked = null; }
      const id = 'request_id' in s ? s.request_id : asked;
      await write(process.stdout, JSON.stringify({
        type: 'control_response', response: { subtype: 'success', request_id: id, response: s.control_answer },
      }) + '\n');
    } else if ('until_eof' in s) {
      while (!stdinEnded) await stdinChange();
    } else if ('sleep' in s) await new Promise((r) => setTimeout(r, s.sleep));
    else if ('hang' in s) await new Promise(() => setInterval(() => {}, 1 << 30));
    else if ('close_stdin' in s) {
      // Node keeps descriptor 0 open when its stream is destroyed.
      await new Promise((r) => { process.stdin.once('close', r); process.stdin.destroy(); });
      fs.closeSync(0);
    }
    else if ('stdin_to' in s) {
      stdinCopy = s.stdin_to;
      fs.appendFileSync(stdinCopy, stdinBuffer);
    } else if ('on_term' in s) {
      process.on('SIGTERM', () => { process.stderr.write(s.term_err || ''); process.exit(s.on_term); });
    } else if ('exit_once' in s) {
      if (!fs.existsSync(s.exit_once)) {
        fs.writeFileSync(s.exit_once, String(process.pid));
        process.exit(s.code === undefined ? 1 : s.code);
      }
    } else if ('exit' in s) process.exit(s.exit);
    else if ('signal' in s) process.kill(process.pid, s.signal);
  }
  process.exit(0);
}
main();
