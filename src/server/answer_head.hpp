// The head of an answer held whole: its status line, its headers and the
// blank line after them, as HTTP's serializer writes the response Beast
// builds from the answer (its headers in order, a name given more than
// once gathered at its first place, the Connection header that the
// version and `keep_alive` call for, then the body's Content-Length).
//
// An answer whose headers Beast's rules would change (one that names
// Connection, Content-Length or Transfer-Encoding itself, a name given
// twice, a value with blanks around it or too long to be a field, a
// status that carries no body) is put into Beast's response and written
// from there, as before; every other is written straight into `out`, which
// keeps its room from one answer to the next.
//
// Thread safety: a plain function.
#pragma once

#include <cstddef>
#include <string>

#include "server/http_types.hpp"

namespace ax {

// Replaces `out` with the head of `answer` to a request of HTTP `version`
// (10 or 11, as parsed), with a body of `length` bytes. Throws as Beast's
// fields do for a value they cannot hold (std::length_error) and for a
// body on a status that has none (std::invalid_argument).
void write_answer_head(std::string& out, const HttpAnswer& answer, unsigned version, bool keep_alive,
                       std::size_t length);

}  // namespace ax
