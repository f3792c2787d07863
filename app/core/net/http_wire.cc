/*
 * Reads the text parts of an HTTP/1.x response from bytes already in memory. takeHead cuts a
 * finished head off the receive buffer, parseResponseHead turns that text into a status and
 * fields, and listHas and contentLength then answer questions about the fields; chunkSize reads
 * the size line of a chunk. No state is kept between calls: the caller owns the buffer, and
 * takeHead is the only function that changes it. Input that cannot be read ends in a thrown
 * HttpError built by badResponse.
 */
#include "core/net/http_wire.h"

#include <algorithm>

namespace vesk::net {

namespace {

// The most a response head may take before the response counts as malformed.
constexpr size_t kMostHeadBytes = 100 * 1024;

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Only builds the error; the caller has to throw it.
HttpError badResponse(const std::string& text) {
  return HttpError(HttpErrorKind::badResponse, text);
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// Line ends go from the back only, which drops the \r that is left after splitting at \n. The
// result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> takeHead(std::string& pending) {
  size_t end = pending.find("\r\n\r\n");
  size_t skip = 4;
  // The earlier blank line wins. npos is the largest size_t, so a bare \n\n also wins when no
  // \r\n\r\n was found.
  if (size_t bare = pending.find("\n\n"); bare != std::string::npos && bare < end) {
    end = bare;
    skip = 2;
  }
  // An end beyond the limit means the buffer is beyond it too, so that case throws; nullopt leaves
  // pending untouched for more bytes to be appended.
  if (end == std::string::npos || end > kMostHeadBytes) {
    if (pending.size() > kMostHeadBytes) throw badResponse("The response head is too large");
    return std::nullopt;
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + skip);
  return head;
}

ResponseHead parseResponseHead(std::string_view text) {
  ResponseHead head;
  size_t lineEnd = text.find('\n');
  std::string_view line = trimmed(text.substr(0, lineEnd));
  // "HTTP/1.1 200 Reason"
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    throw badResponse("The server did not answer in HTTP/1.1");
  }
  // The shortest line let through, "HTTP/1.1 200", has 12 characters: the minor version at index 7
  // and the status at 9 to 11.
  head.minor = line[7] == '0' ? 0 : 1;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') throw badResponse("The response carried no status");
    head.status = head.status * 10 + (line[i] - '0');
  }
  while (lineEnd != std::string_view::npos) {
    text.remove_prefix(lineEnd + 1);
    lineEnd = text.find('\n');
    std::string_view raw = text.substr(0, lineEnd);
    std::string_view field = trimmed(raw);
    if (field.empty()) continue;
    // A non-empty field means raw has a first character. "X: a" followed by " b" becomes "a b";
    // the fields are copied out and added again in the same order.
    if ((raw.front() == ' ' || raw.front() == '\t') && !head.headers.empty()) {
      // An old-style continuation of the field before.
      auto fields = head.headers.fields();
      fields.back().second += " " + std::string(field);
      head.headers.clear();
      for (auto& [name, value] : fields) head.headers.add(std::move(name), std::move(value));
      continue;
    }
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !isToken(trimmed(field.substr(0, colon)))) {
      throw badResponse("The response carried a malformed header");
    }
    head.headers.add(std::string(trimmed(field.substr(0, colon))),
                     std::string(trimmed(field.substr(colon + 1))));
  }
  return head;
}

bool listHas(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.all(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (equalsIgnoreCase(trimmed(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<uint64_t> contentLength(const HttpHeaders& headers) {
  std::optional<uint64_t> length;
  for (const std::string& value : headers.all("Content-Length")) {
    std::string_view digits = trimmed(value);
    // Eighteen digits stay below 2^64, so n cannot wrap.
    if (digits.empty() || digits.size() > 18) {
      throw badResponse("The response length is unreadable");
    }
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') throw badResponse("The response length is unreadable");
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Repeated fields with the same value pass; 5 followed by 6 does not.
    if (length && *length != n) throw badResponse("The response length is unreadable");
    length = n;
  }
  return length;
}

uint64_t chunkSize(std::string_view line) {
  std::string_view hex = trimmed(line.substr(0, line.find(';')));
  // Fifteen hex digits fill 60 bits, so size cannot overflow. "1A;x=1" gives 1 * 16 + 10 = 26.
  if (hex.empty() || hex.size() > 15) throw badResponse("A chunk size is unreadable");
  uint64_t size = 0;
  for (char c : hex) {
    const int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0) throw badResponse("A chunk size is unreadable");
    size = size * 16 + static_cast<uint64_t>(digit);
  }
  return size;
}

}  // namespace vesk::net
