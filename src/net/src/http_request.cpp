/*
 * Decides from the raw bytes received so far whether an HTTP request is whole, and extracts its
 * body. FrameRequest keeps nothing between calls: it searches the entire buffer again, lower-cases
 * the header and reads the two fields it needs through HeaderValue. RequestBody and ValidUtf8
 * stand apart from it, the one slicing the body out and the other making bytes valid text.
 */
#include "veltrix/net/http_request.hpp"

#include <algorithm>
#include <limits>

namespace veltrix::net {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, and leaves bytes from 0x80 up as they are.
std::string Lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The trimmed value of the first line starting with `name` (lower case, with its colon).
std::optional<std::string_view> HeaderValue(std::string_view lowered, std::string_view name) {
  // Lines are split at LF alone; the CR left at the end goes with Trim. The result points into
  // `lowered`, which must outlive it.
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const auto nl = lowered.find('\n', start);
    const auto line = lowered.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.substr(0, name.size()) == name) return Trim(line.substr(name.size()));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t ContentLength(std::string_view loweredHeader) {
  auto value = HeaderValue(loweredHeader, "content-length:");
  if (!value) return 0;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a next digit of 5
    // just fits the 64-bit maximum, while 6 gives a bound of 1844674407370955160 and returns 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

RequestFrame FrameRequest(std::string_view received) {
  RequestFrame frame;
  const auto end = received.size() >= kHeaderEnd.size() ? received.find(kHeaderEnd) : std::string_view::npos;
  if (end != std::string_view::npos) {
    frame.headerEnd = end;
    // The header may hold invalid UTF-8; the names we look for are ASCII, so
    // lower-casing ASCII letters finds the same lines a lossy decode would.
    const auto header = Lowered(received.substr(0, end));
    frame.contentLength = ContentLength(header);
    // A missing header compares unequal, giving false. The value is already lower-cased, so
    // "100-Continue" matches too.
    frame.expectContinue = HeaderValue(header, "expect:") == std::string_view("100-continue");
    const std::uint64_t bodyStart = end + kHeaderEnd.size();
    // Subtracts rather than adding the length to bodyStart, because an announced length near the
    // 64-bit maximum would wrap the sum and look complete.
    if (received.size() - bodyStart >= frame.contentLength) {
      frame.state = RequestFrame::State::Complete;
      return frame;
    }
  }
  // Comes after the completeness test, so a request that is already whole is Complete even above
  // the limit.
  if (received.size() > kMaxRequestBytes) frame.state = RequestFrame::State::Overflow;
  return frame;
}

std::optional<std::string_view> RequestBody(std::string_view received) {
  const auto end = received.find(kHeaderEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return received.substr(end + kHeaderEnd.size());
}

std::string ValidUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Narrowed below for some lead bytes: 0xE0 and 0xF0 to bar overlong forms, 0xF4 to stay within
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // One replacement per maximal invalid prefix, as lossy decoders do.
    std::size_t k = 1;
    // For E7 99 'z', k stops at 2 on the 'z': one replacement covers both bytes, and 'z' is read
    // afresh as ASCII.
    for (; k <= need && i + k < bytes.size(); ++k) {
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, k));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace veltrix::net
