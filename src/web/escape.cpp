// Escaping of request values for the places the replies put them.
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
