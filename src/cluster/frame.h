// The controller link's text frame: SOH, class digit, ENQ, three-digit type, STX, fields, ETX,
// EOT and the NUL that travels with it. Pure: no sockets, no locks, no logging.
//
// A tagged field is TAB, three-digit tag, three-digit length and the value; a tag list (the
// status request) is TAB and a tag per entry and one more TAB before ETX; the intervals message
// is TAB and a three-digit number per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kFrameSoh = 0x01;
inline constexpr char kFrameStx = 0x02;
inline constexpr char kFrameEtx = 0x03;
inline constexpr char kFrameEot = 0x04;
inline constexpr char kFrameEnq = 0x05;
inline constexpr char kFrameTab = 0x09;

inline constexpr char kClassRequest = '1';
inline constexpr char kClassEvent = '2';
inline constexpr char kClassData = '3';

// Whole frame with its NUL (the transport's payload limit), and the smaller builders' limits.
inline constexpr std::size_t kFrameMaxBytes = 1200;
inline constexpr std::size_t kStatsFrameMaxBytes = 360;
inline constexpr std::size_t kIntervalsFrameMaxBytes = 128;
inline constexpr std::size_t kFrameValueMaxBytes = 999;  // a length fits three digits
inline constexpr int kFrameNumberMax = 999;
// What a receiver keeps of one value, NUL included: 128 bytes, 1024 for the walled-garden text.
inline constexpr std::size_t kFieldValueBufferBytes = 128;
inline constexpr std::size_t kFieldWhitelistBufferBytes = 1024;
inline constexpr int kTagCustomWhitelist = 48;
// Smallest frame: SOH, class, ENQ, three digits, STX, ETX, EOT.
inline constexpr std::size_t kFrameMinBytes = 7;

// n (0 to 999) as three digits, "005".
std::string field_num3(int n);
// The number of the three characters after `at` (up to the first non-digit, none gives 0);
// characters past the end of `frame` count as non-digits.
int field_read3(std::string_view frame, std::size_t at);

// Builds one frame within `max_bytes` (NUL included). A value longer than 999 bytes or than the
// room left is cut; a field with no room left at all is left out, so the frame always closes.
class frame_builder {
 public:
  frame_builder(char class_digit, int type, std::size_t max_bytes = kFrameMaxBytes);
  frame_builder& field(int tag, std::string_view value);
  frame_builder& field(int tag, int value);
  frame_builder& field(int tag, unsigned long long value);
  frame_builder& field_double(int tag, const char* format, double value);  // "%lf", "%.2f"
  frame_builder& tag(int tag);                                             // tag-list entry
  frame_builder& number(int value);                                        // intervals entry
  // The frame without its NUL (send size() + 1 bytes of c_str()).
  std::string finish();

 private:
  std::size_t tail_bytes() const;  // ETX, EOT, NUL and the tag list's closing TAB
  std::string text_;
  std::size_t max_bytes_;
  bool tag_list_ = false;
};

// The frame text of a received payload: its bytes up to the first NUL.
std::string_view frame_text(const std::uint8_t* data, std::size_t bytes);
// Longer than six bytes, SOH, ENQ and STX in place and ending ETX, EOT. The class digit and the
// type are not checked.
bool frame_is_valid(std::string_view frame);
// The type digits at bytes 3 to 5, or -1 for a frame shorter than that.
int frame_type(std::string_view frame);

// The values of the tags in `wanted` for fields of `type`, found by the receivers' scan: every
// ENQ sets the current type, every TAB under the wanted type starts a field. A repeated tag keeps
// its last value; a value is cut to its receive buffer and never read past ETX.
// `cut`, when given, receives the tags whose value was longer than what was kept.
std::map<int, std::string> frame_read_fields(std::string_view frame, int type,
                                             std::span<const int> wanted,
                                             std::vector<int>* cut = nullptr);

// Helpers of the link's message code.
// The non-empty pieces of `text` between `delimiter`s, in order.
std::vector<std::string> vctrl_str_split(std::string_view text, char delimiter);
// Index of the first `needle` at or after `start` that fits inside `text`; -1 when none, when
// needle is empty or longer than text, or when start is outside text.
int vctrl_find_from(std::string_view text, std::string_view needle, int start);
// BSD strlcpy.
std::size_t vctrl_strlcpy(char* dst, const char* src, std::size_t size);
