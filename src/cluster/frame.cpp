#include "cluster/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/strutil.h"

namespace {

constexpr std::size_t kFieldHeadBytes = 7;  // TAB, tag, length
constexpr std::size_t kFrameTailBytes = 3;  // ETX, EOT, NUL

}  // namespace

std::string field_num3(int n) {
  n = std::clamp(n, 0, kFrameNumberMax);
  char text[4] = {'0', '0', '0', '\0'};
  for (int i = 2; i >= 0 && n > 0; --i, n /= 10) text[i] = static_cast<char>('0' + n % 10);
  return text;
}

int field_read3(std::string_view frame, std::size_t at) {
  int value = 0;
  for (std::size_t i = at + 1; i <= at + 3 && i < frame.size(); ++i) {
    if (frame[i] < '0' || frame[i] > '9') break;
    value = value * 10 + (frame[i] - '0');
  }
  return value;
}

frame_builder::frame_builder(char class_digit, int type, std::size_t max_bytes)
    : max_bytes_(std::max(max_bytes, kFrameMinBytes + 1)) {
  text_.reserve(max_bytes_);
  text_ += kFrameSoh;
  text_ += class_digit;
  text_ += kFrameEnq;
  text_ += field_num3(type);
  text_ += kFrameStx;
}

std::size_t frame_builder::tail_bytes() const { return kFrameTailBytes + (tag_list_ ? 1 : 0); }

frame_builder& frame_builder::field(int tag, std::string_view value) {
  std::size_t used = text_.size() + kFieldHeadBytes + tail_bytes();
  if (used > max_bytes_) return *this;
  std::size_t room = std::min(max_bytes_ - used, kFrameValueMaxBytes);
  value = value.substr(0, room);
  text_ += kFrameTab;
  text_ += field_num3(tag);
  text_ += field_num3(static_cast<int>(value.size()));
  text_ += value;
  return *this;
}

frame_builder& frame_builder::field(int tag, int value) {
  return field(tag, std::string_view(std::to_string(value)));
}

frame_builder& frame_builder::field(int tag, unsigned long long value) {
  return field(tag, std::string_view(std::to_string(value)));
}

frame_builder& frame_builder::field_double(int tag, const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return field(tag, std::string_view(text));
}

frame_builder& frame_builder::tag(int tag) {
  if (text_.size() + 4 + kFrameTailBytes + 1 > max_bytes_) return *this;
  tag_list_ = true;  // from now on every entry leaves room for the closing TAB
  text_ += kFrameTab;
  text_ += field_num3(tag);
  return *this;
}

frame_builder& frame_builder::number(int value) {
  if (text_.size() + 4 + tail_bytes() > max_bytes_) return *this;
  text_ += kFrameTab;
  text_ += field_num3(value);
  return *this;
}

std::string frame_builder::finish() {
  std::string frame = text_;
  if (tag_list_) frame += kFrameTab;
  frame += kFrameEtx;
  frame += kFrameEot;
  return frame;
}

std::string_view frame_text(const std::uint8_t* data, std::size_t bytes) {
  if (!data) return {};
  const void* nul = std::memchr(data, 0, bytes);
  std::size_t n =
      nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : bytes;
  return std::string_view(reinterpret_cast<const char*>(data), n);
}

bool frame_is_valid(std::string_view frame) {
  std::size_t n = frame.size();
  return n >= kFrameMinBytes && frame[0] == kFrameSoh && frame[2] == kFrameEnq &&
         frame[6] == kFrameStx && frame[n - 2] == kFrameEtx && frame[n - 1] == kFrameEot;
}

int frame_type(std::string_view frame) {
  if (frame.size() < 6) return -1;
  return field_read3(frame, 2);
}

std::map<int, std::string> frame_read_fields(std::string_view frame, int type,
                                             std::span<const int> wanted,
                                             std::vector<int>* cut) {
  std::map<int, std::string> values;
  // Values end at the frame's ETX at the latest.
  std::size_t value_end = frame.size() >= 2 ? frame.size() - 2 : 0;
  int current_type = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == kFrameEnq) {
      current_type = field_read3(frame, i);
      continue;
    }
    if (frame[i] != kFrameTab || current_type != type) continue;
    int tag = field_read3(frame, i);
    if (std::find(wanted.begin(), wanted.end(), tag) == wanted.end()) {
      i += 3;  // next: the first length digit
      continue;
    }
    std::size_t length = static_cast<std::size_t>(field_read3(frame, i + 3));
    std::size_t start = i + kFieldHeadBytes;
    std::size_t keep =
        (tag == kTagCustomWhitelist ? kFieldWhitelistBufferBytes : kFieldValueBufferBytes) - 1;
    if (cut && length > keep) cut->push_back(tag);
    length = std::min(length, keep);
    if (start >= value_end)
      length = 0;
    else
      length = std::min(length, value_end - start);
    values[tag] = std::string(length ? frame.substr(start, length) : std::string_view());
    i = start - 1;  // next: the first byte of the value
  }
  return values;
}

std::vector<std::string> vctrl_str_split(std::string_view text, char delimiter) {
  std::vector<std::string> items;
  for (std::string_view piece : split_tokens(text, std::string_view(&delimiter, 1)))
    items.emplace_back(piece);
  return items;
}

int vctrl_find_from(std::string_view text, std::string_view needle, int start) {
  if (needle.empty() || needle.size() > text.size() || start < 0 ||
      static_cast<std::size_t>(start) >= text.size())
    return -1;
  std::size_t at = text.find(needle, static_cast<std::size_t>(start));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::size_t vctrl_strlcpy(char* dst, const char* src, std::size_t size) {
  std::size_t length = std::strlen(src);
  if (size > 0) {
    std::size_t n = std::min(length, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return length;
}
