/*
 * Tests whether a domain occurs in the lower-cased network location of a URL, without calling into
 * Python for common URLs. A splitter either yields the location as a view into the URL's own
 * characters or declines, and a declined URL goes through urlsplit instead. The location is the
 * whole part between the slashes, including any user name and port.
 */
#include "netloc.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "common/names.hpp"

namespace tarvik::netcapture {
namespace {

bool is_scheme_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The empty test comes first because an empty view may hold a null pointer, which memchr must not
// be given.
bool has_byte(std::string_view text, char byte) noexcept {
  return !text.empty() && std::memchr(text.data(), byte, text.size()) != nullptr;
}

// The network location of an ASCII URL, as urlsplit finds it, or false when the URL needs the
// host's urlsplit (characters it strips or removes first, brackets it validates).
bool split_ascii_netloc(std::string_view url, std::string_view& netloc) noexcept {
  netloc = {};
  if (url.empty()) return true;
  if (static_cast<unsigned char>(url.front()) <= ' ') return false;
  if (has_byte(url, '\t') || has_byte(url, '\r') || has_byte(url, '\n')) return false;

  std::string_view rest = url;
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const auto first = static_cast<unsigned char>(url.front());
    bool scheme = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    for (size_t i = 0; scheme && i < colon; ++i) scheme = is_scheme_char(static_cast<unsigned char>(url[i]));
    if (scheme) rest = url.substr(colon + 1);
  }
  // Without "//" there is no network location: "localhost:80/x" reads as scheme "localhost" and
  // rest "80/x", so the netloc stays empty and the split still succeeds.
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return true;
  rest.remove_prefix(2);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
  netloc = rest.substr(0, end);
  return !has_byte(netloc, '[') && !has_byte(netloc, ']');
}

bool host_split_contains(NetcaptureState& state, PyObject* url, PyObject* domain) {
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  Ref urlsplit = get_attr(parse.get(), TARVIK_NAME_IN(state, "urlsplit"));
  Ref parts = Ref::steal(PyObject_CallOneArg(urlsplit.get(), url));
  Ref netloc = get_attr(parts.get(), TARVIK_NAME_IN(state, "netloc"));
  Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(netloc.get(), TARVIK_NAME_IN(state, "lower")));
  return check_status(PySequence_Contains(lowered.get(), domain)) != 0;
}

}  // namespace

bool netloc_contains(NetcaptureState& state, PyObject* url, PyObject* domain) {
  // An ASCII str stores one byte per character, so its data can be viewed directly as chars.
  if (!PyUnicode_CheckExact(url) || !PyUnicode_IS_ASCII(url)) return host_split_contains(state, url, domain);
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(url)),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(url)));
  std::string_view netloc;
  if (!split_ascii_netloc(text, netloc)) return host_split_contains(state, url, domain);

  if (!PyUnicode_CheckExact(domain) || !PyUnicode_IS_ASCII(domain)) {
    // An unusual domain value: compare the way the host would, on a str of the netloc.
    Ref netloc_text = Ref::steal(PyUnicode_FromStringAndSize(netloc.data(), static_cast<Py_ssize_t>(netloc.size())));
    Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(netloc_text.get(), TARVIK_NAME_IN(state, "lower")));
    return check_status(PySequence_Contains(lowered.get(), domain)) != 0;
  }
  const std::string_view wanted(static_cast<const char*>(PyUnicode_DATA(domain)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(domain)));
  // This precedes the length test because an empty string is contained in every string, even an
  // empty netloc.
  if (wanted.empty()) return true;
  if (wanted.size() > netloc.size()) return false;
  // Search the lower-cased netloc; host names are short, so a stack buffer nearly always does.
  char small[256];
  std::string large;
  char* lowered = small;
  // Exactly 256 bytes still fit on the stack, since the search takes lengths and needs no
  // terminator.
  if (netloc.size() > sizeof(small)) {
    large.resize(netloc.size());
    lowered = large.data();
  }
  for (size_t i = 0; i < netloc.size(); ++i) {
    lowered[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(netloc[i])));
  }
  // The domain is compared as given, so one with upper-case letters never matches here, just as
  // with Python's `in` on lowered text.
  return memmem(lowered, netloc.size(), wanted.data(), wanted.size()) != nullptr;
}

}  // namespace tarvik::netcapture
