// HTTP/1.1 as it stands on the wire: the pieces of a response the transport reads off a
// connection, apart from the connection, so that any bytes can be put to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_headers.h"
#include "core/net/http_types.h"

namespace vesk::net {

// What every reader here throws for a response it cannot take.
HttpError badResponse(const std::string& text);

// A header name or a method: RFC 9110's token characters only.
bool isToken(std::string_view s);
// Without the spaces, tabs and line ends around it.
std::string_view trimmed(std::string_view s);

struct ResponseHead {
  int status = 0;
  int minor = 1;  // HTTP/1.<minor>
  HttpHeaders headers;
};

// Takes one head (through its blank line) off the front of `pending`; nothing while it is
// incomplete. A head longer than 100 KiB fails as a bad response.
std::optional<std::string> takeHead(std::string& pending);
// The status line and header fields of a head that takeHead gave. Throws HttpError (bad
// response) for anything that is not HTTP/1.x with a three-digit status and well-formed fields.
ResponseHead parseResponseHead(std::string_view text);
// Whether a comma-separated field of that name lists `token` (case aside).
bool listHas(const HttpHeaders& headers, std::string_view name, std::string_view token);
// The declared body length, if any; throws HttpError (bad response) when it is unreadable or
// the fields disagree.
std::optional<uint64_t> contentLength(const HttpHeaders& headers);
// The size on a chunk's line (extensions after ';' aside); throws HttpError (bad response) when
// it is unreadable.
uint64_t chunkSize(std::string_view line);

}  // namespace vesk::net
