// Escaping of request values for the places the replies put them.
#include <cctype>
#include <cstdio>

#include "web/web_internal.h"

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string location_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool breaks = u <= 0x20 || u >= 0x7f || c == '&' || c == '#' || c == '%' || c == '+' ||
                        c == '"' || c == '<' || c == '>' || c == '\\';
    if (!breaks) {
      out += c;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", u);
    out += hex;
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode_cut(std::string_view text, std::size_t max_chars) {
  static constexpr std::string_view kKept = "._-$,;~()";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool kept = std::isalnum(u) || kKept.find(c) != std::string_view::npos;
    if (out.size() + (kept ? 1 : 3) > max_chars) break;
    if (kept) {
      out += c;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02x", u);
    out += hex;
  }
  return out;
}
