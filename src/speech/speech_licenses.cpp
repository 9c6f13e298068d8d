/*
 * Answers the licence notices from JSON text compiled into the program, so no file has to be found
 * or read at run time. The one public function parses that text afresh at each call and hands the
 * caller its own value; nothing is cached or shared, so calls from several threads do not affect
 * each other.
 */
#include "speech/speech_licenses.hpp"

namespace ax {

namespace {

// The order here is the order of the answer: the models first, then the libraries. Each entry
// carries the same seven members, so a new one needs all of them, and "file" may repeat, as
// several Apache-2.0 entries name the same text. The delimiter word after R is needed: entries
// such as the ONNX Runtime one hold a closing parenthesis directly followed by a quote, which
// would end a plain raw string in the middle of the data. Inside the literal nothing is escaped by
// C++, so a backslash or quote must be written as JSON wants it, and a comment placed between the
// entries would become part of the text.
constexpr std::string_view kNotices = R"notices([
{"name":"FireRedASR2-AED","version":"int8 export 2026-02-26","license":"Apache-2.0","url":"https://github.com/FireRedTeam/FireRedASR","kind":"model","notice":"FireRedASR2-AED is copyright the FireRedASR authors and licensed under the Apache License 2.0. The int8 ONNX export was made by the sherpa-onnx project (k2-fsa) and is served from the Ambrodyn download site.","file":"Apache-2.0.txt"},
{"name":"Parakeet TDT 0.6B v2","version":"int8 export (2025-08)","license":"CC-BY-4.0","url":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2","kind":"model","notice":"Parakeet TDT 0.6B v2 is copyright NVIDIA Corporation and licensed under the Creative Commons Attribution 4.0 International licence. The int8 ONNX export was made by the sherpa-onnx project (k2-fsa) and is served from the Ambrodyn download site.","file":"CC-BY-4.0.txt"},
{"name":"Silero VAD","version":"v5","license":"MIT","url":"https://github.com/snakers4/silero-vad","kind":"model","notice":"Silero VAD is copyright the Silero Team and licensed under the MIT License.","file":"MIT-silero-vad.txt"},
{"name":"X-ASR zh-en streaming zipformer (160 ms, punctuation)","version":"int8 export 2026-06-05","license":"Apache-2.0","url":"https://k2-fsa.github.io/sherpa/onnx/","kind":"model","notice":"The X-ASR zh-en streaming zipformer is copyright its authors and licensed under the Apache License 2.0. The int8 ONNX export was made by the sherpa-onnx project (k2-fsa) and is served from the Ambrodyn download site.","file":"Apache-2.0.txt"},
{"name":"sherpa-onnx","version":"2.0.3","license":"Apache-2.0","url":"https://github.com/k2-fsa/sherpa-onnx","kind":"library","notice":"sherpa-onnx is copyright Xiaomi Corporation and the k2-fsa authors and licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"ONNX Runtime","version":"1.28.2 (inside sherpa-onnx 2.0.3’s static libraries)","license":"MIT","url":"https://onnxruntime.ai","kind":"library","notice":"ONNX Runtime is copyright Microsoft Corporation and licensed under the MIT License.","file":"MIT-onnxruntime.txt"},
{"name":"The components ONNX Runtime 1.28.2 is built with (protobuf, onnx, Eigen, abseil, re2, flatbuffers and others)","version":"as ONNX Runtime 1.28.2 lists them","license":"MIT, BSD-3-Clause, Apache-2.0, MPL-2.0 and others (each with its text in the file)","url":"https://github.com/microsoft/onnxruntime","kind":"library","notice":"Each component is copyright its authors and licensed as its text in the file says.","file":"onnxruntime-ThirdPartyNotices.txt"},
{"name":"kaldi-native-fbank, kaldi-decoder, kaldifst","version":"as sherpa-onnx 2.0.3 builds them","license":"Apache-2.0","url":"https://github.com/csukuangfj/kaldi-native-fbank","kind":"library","notice":"kaldi-native-fbank, kaldi-decoder and kaldifst are copyright their authors and licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"OpenFst","version":"as sherpa-onnx 2.0.3 builds it","license":"Apache-2.0","url":"https://www.openfst.org","kind":"library","notice":"OpenFst is copyright Google Inc. and its authors and licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"SentencePiece","version":"as sherpa-onnx 2.0.3 builds it","license":"Apache-2.0","url":"https://github.com/google/sentencepiece","kind":"library","notice":"SentencePiece is copyright Google Inc. and licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"KISS FFT","version":"febd4ca (inside sherpa-onnx 2.0.3’s static libraries)","license":"BSD-3-Clause","url":"https://github.com/mborgerding/kissfft","kind":"library","notice":"KISS FFT is copyright Mark Borgerding and licensed under the BSD 3-Clause License.","file":"BSD-3-Clause-kissfft.txt"},
{"name":"utf8proc","version":"2.12.0 (inside sherpa-onnx 2.0.3’s static libraries)","license":"MIT","url":"https://github.com/JuliaStrings/utf8proc","kind":"library","notice":"utf8proc is copyright Steven G. Johnson, Jiahao Chen, Tony Kelman, Jonas Fonseca and other contributors, and licensed under the MIT License.","file":"MIT-utf8proc.md"}
])notices";

}  // namespace

// A parse failure turns into a null value instead of an error, so a slip in the text above, such
// as a missing comma, would still compile and show up only in what the caller receives. Check the
// parsed result after editing the notices.
Json speech_license_notices() { return parse_lenient(kNotices).value_or(Json()); }

}  // namespace ax
