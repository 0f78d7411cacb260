/*
 * Converts field values between their text, storage and key forms, and checks stored values and
 * whole records. ParseValue turns text into a storage form through small date, time and integer
 * parsers, and FormatValue turns a valid storage form back into text. DecodeKeyValue undoes the
 * header's EncodeKeyValue, which DescribeKey needs to show a key read from an index.
 * CheckStoredValue holds each type's storage rules; CheckRecord, DescribeKey and the slow path of
 * RecordRules::looksSound all rely on it. CheckValidity compares values in key order through
 * CompareStored, and EncodeIndexKey and KeyEncoder build index keys as presence bytes plus key
 * forms.
 */
#include "tambril/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tambril/coding.h"

namespace tambril {
namespace {

// Succeeds only when from_chars consumes every byte and the value fits T, so "12x", " 12" and
// "70000" for a 16-bit T all fail; a leading '-' is accepted for signed T, a '+' never.
template <typename T>
bool ParseInteger(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Checks the digits first because from_chars would accept a '-' for some types; an empty part such
// as the "" of "2024--01" is refused here.
bool ParseDigits(std::string_view text, unsigned& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return ParseInteger(text, out);
}

// Takes exactly YYYY-MM-DD with fixed positions for the dashes. "2024-02-30" fails: 2024 is a leap
// year, so February's last day is 28 + 1 = 29, and 30 > 29.
bool ParseDate(std::string_view t, std::int32_t& days) {
  unsigned y, m, d;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !ParseDigits(t.substr(0, 4), y) ||
      !ParseDigits(t.substr(5, 2), m) || !ParseDigits(t.substr(8, 2), d))
    return false;
  // Year 0 is refused, so every day number this produces is 0 or more.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > last) return false;
  days = DaysFromCivil(static_cast<int>(y), m, d);
  return true;
}

// Takes exactly HH:MM:SS. "23:59:59" gives 23*3600 + 59*60 + 59 = 86399, the largest value, one
// below a day.
bool ParseTime(std::string_view t, std::uint32_t& seconds) {
  unsigned h, m, s;
  if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !ParseDigits(t.substr(0, 2), h) ||
      !ParseDigits(t.substr(3, 2), m) || !ParseDigits(t.substr(6, 2), s))
    return false;
  if (h > 23 || m > 59 || s > 59) return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

// Pads with leading zeros up to `width` and never truncates: (7, 2) gives "07" and (12345, 4)
// gives "12345".
void AppendPadded(std::string& out, unsigned value, int width) {
  char buf[16];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int i = static_cast<int>(ptr - buf); i < width; ++i) out += '0';
  out.append(buf, ptr);
}

// Expects a day number that CheckStoredValue accepts, so the year is 1..9999 and the cast to
// unsigned keeps it; year 5 prints as "0005".
void AppendDate(std::string& out, std::int32_t days) {
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  AppendPadded(out, static_cast<unsigned>(y), 4);
  out += '-';
  AppendPadded(out, m, 2);
  out += '-';
  AppendPadded(out, d, 2);
}

// Valid times are below 86400, so the hour part stays under 24.
void AppendTime(std::string& out, std::uint32_t s) {
  AppendPadded(out, s / 3600, 2);
  out += ':';
  AppendPadded(out, s / 60 % 60, 2);
  out += ':';
  AppendPadded(out, s % 60, 2);
}

// Accepts both letter cases; FormatValue writes lowercase only, so "0AFF" reads back as "0aff".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// memcpy copies the double's bits into an integer without breaking aliasing rules.
std::uint64_t DoubleBits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The last second of day kMaxDay, which is 23:59:59 on the last valid day.
constexpr std::int64_t kMaxTimestamp = (static_cast<std::int64_t>(kMaxDay) + 1) * kSecondsPerDay - 1;

}  // namespace

// Howard Hinnant's days-from-civil, shifted so that 0001-01-01 is day 0.
std::int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // Treats January and February as the end of the previous year, so each leap day falls last in
  // its shifted year. Trace for 0001-01-01: y becomes 0, era 0, yoe 0, doy = (153*10 + 2)/5 = 306,
  // doe 306, unixDays 306 - 719468 = -719162, and the result is 0.
  y -= m <= 2;
  // Floors the division for negative years, so each era covers a whole 400-year cycle.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t unixDays = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return static_cast<std::int32_t>(unixDays + 719162);  // 0001-01-01 is unix day -719162
}

// The inverse of DaysFromCivil: the day number is moved to the same March-based count, split into
// 400-year eras of 146097 days and then into year, day of year and month.
void CivilFromDays(std::int32_t days, int& year, unsigned& month, unsigned& day) {
  std::int64_t z = static_cast<std::int64_t>(days) - 719162 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February; those months belong to
  // the next civil year, which is why the year is raised by one for them.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (month <= 2));
}

// Zeroes the whole width first, so padding, unused bytes and the tails of short values are always
// zero, as CheckStoredValue demands. Text that fails leaves dst zeroed or partly written.
std::optional<std::string> ParseValue(const Field& field, std::string_view text, std::uint8_t* dst) {
  const std::uint16_t width = StorageWidth(field);
  std::memset(dst, 0, width);
  switch (field.type) {
    case FieldType::kAlpha:
      // Alpha text may fill the whole field with no terminator; a zero byte inside is refused
      // because the storage form ends at the first zero.
      if (text.size() > field.size)
        return "text of " + std::to_string(text.size()) + " bytes is longer than the field's " +
               std::to_string(field.size);
      if (text.find('\0') != std::string_view::npos) return "text holds a zero byte";
      std::memcpy(dst, text.data(), text.size());
      return std::nullopt;
    case FieldType::kShort: {
      std::int16_t v;
      if (!ParseInteger(text, v)) return "\"" + std::string(text) + "\" is not a whole number from -32768 to 32767";
      PutU16(dst, static_cast<std::uint16_t>(v));
      return std::nullopt;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      std::int32_t v;
      if (!ParseInteger(text, v))
        return "\"" + std::string(text) + "\" is not a whole number from -2147483648 to 2147483647";
      // Range is checked after parsing, so "0" and "-3" get this message, not the range message.
      if (field.type == FieldType::kAutoInc && v < 1)
        return "an autoincrement value must be 1 or more";
      PutU32(dst, static_cast<std::uint32_t>(v));
      return std::nullopt;
    }
    case FieldType::kNumber: {
      double v;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v))
        return "\"" + std::string(text) + "\" is not a finite number";
      // -0.0 == 0 is true, so this assignment stores +0.0 whatever sign was parsed. Text such as
      // "inf" or "nan" is refused by isfinite.
      if (v == 0) v = 0;  // one zero only: negative zero would be a second key for the same value
      PutU64(dst, DoubleBits(v));
      return std::nullopt;
    }
    // Takes an optional '-', whole digits and an optional dot followed by one or two digits. "12."
    // has an empty fraction and ".5" an empty whole, so both fail; '+' fails the digit check.
    case FieldType::kMoney: {
      std::string_view t = text;
      bool negative = !t.empty() && t[0] == '-';
      if (negative) t.remove_prefix(1);
      std::size_t dot = t.find('.');
      std::string_view whole = t.substr(0, dot);
      std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
      std::uint64_t units = 0;
      unsigned cents = 0;
      bool ok = !whole.empty() && (dot == std::string_view::npos || (frac.size() >= 1 && frac.size() <= 2));
      for (char c : whole) ok = ok && c >= '0' && c <= '9';
      for (char c : frac) ok = ok && c >= '0' && c <= '9';
      if (ok) ok = ParseInteger(whole, units);
      if (ok && !frac.empty()) {
        // Digits are already checked, so this cannot fail. A single decimal counts tenths: "-12.5"
        // gives cents 50, magnitude 1250, stored as -1250.
        ParseDigits(frac, cents);
        if (frac.size() == 1) cents *= 10;
      }
      // Every stored value reads back: hundredths from -2^63 to 2^63 - 1,
      // so the most negative amount has one hundredth more than the largest.
      const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
      // Tests units*100 + cents <= limit without overflow. "92233720368547758.07" gives (limit -
      // 7)/100 = 92233720368547758, so it passes. ".08" gives 92233720368547757 and fails, while
      // "-92233720368547758.08" passes because its limit is one larger.
      ok = ok && units <= (limit - cents) / 100;
      if (!ok) return "\"" + std::string(text) + "\" is not an amount of money (digits, at most two decimals)";
      const std::uint64_t magnitude = units * 100 + cents;
      // Unsigned negation wraps, so a magnitude of 2^63 stores as the most negative int64.
      PutU64(dst, negative ? 0 - magnitude : magnitude);
      return std::nullopt;
    }
    case FieldType::kDate: {
      std::int32_t days;
      if (!ParseDate(text, days)) return "\"" + std::string(text) + "\" is not a date YYYY-MM-DD";
      PutU32(dst, static_cast<std::uint32_t>(days));
      return std::nullopt;
    }
    case FieldType::kTime: {
      std::uint32_t s;
      if (!ParseTime(text, s)) return "\"" + std::string(text) + "\" is not a time HH:MM:SS";
      PutU32(dst, s);
      return std::nullopt;
    }
    case FieldType::kTimestamp: {
      std::int32_t days;
      std::uint32_t s;
      if (text.size() != 19 || text[10] != ' ' || !ParseDate(text.substr(0, 10), days) ||
          !ParseTime(text.substr(11), s))
        return "\"" + std::string(text) + "\" is not a timestamp YYYY-MM-DD HH:MM:SS";
      // kSecondsPerDay is 64-bit, so the product is computed in 64 bits: 0001-01-02 00:00:01 gives
      // 1*86400 + 1 = 86401.
      PutU64(dst, static_cast<std::uint64_t>(days * kSecondsPerDay + s));
      return std::nullopt;
    }
    case FieldType::kLogical:
      // Only the exact lowercase words are accepted.
      if (text == "true") dst[0] = 1;
      else if (text == "false") dst[0] = 0;
      else return "\"" + std::string(text) + "\" is not true or false";
      return std::nullopt;
    // Storage is a length byte and then the data, so "0aff" writes 2, 0x0a, 0xff.
    case FieldType::kBytes: {
      if (text.size() % 2 != 0) return "hex text has an odd number of digits";
      if (text.size() / 2 > field.size)
        return std::to_string(text.size() / 2) + " bytes are more than the field's " + std::to_string(field.size);
      for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return "\"" + std::string(text) + "\" is not hex";
        dst[1 + i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      dst[0] = static_cast<std::uint8_t>(text.size() / 2);
      return std::nullopt;
    }
  }
  return "unknown field type";
}

// Needs a valid stored value; every case writes the same text ParseValue reads back.
void FormatValue(const Field& field, const std::uint8_t* src, std::string& out) {
  char buf[64];
  switch (field.type) {
    case FieldType::kAlpha: {
      std::size_t n = 0;
      while (n < field.size && src[n] != 0) ++n;
      out.append(reinterpret_cast<const char*>(src), n);
      return;
    }
    case FieldType::kShort: {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int16_t>(GetU16(src)));
      out.append(buf, r.ptr);
      return;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(GetU32(src)));
      out.append(buf, r.ptr);
      return;
    }
    case FieldType::kNumber: {
      double v;
      std::uint64_t bits = GetU64(src);
      std::memcpy(&v, &bits, sizeof v);
      // to_chars with no precision writes the shortest text that parses back to the same double.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
      return;
    }
    case FieldType::kMoney: {
      auto v = static_cast<std::int64_t>(GetU64(src));
      // Takes the magnitude in unsigned arithmetic, so the most negative amount prints too. -1250
      // gives "-12.50" and 5 gives "0.05".
      std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      if (v < 0) out += '-';
      auto r = std::to_chars(buf, buf + sizeof buf, mag / 100);
      out.append(buf, r.ptr);
      out += '.';
      AppendPadded(out, static_cast<unsigned>(mag % 100), 2);
      return;
    }
    case FieldType::kDate:
      AppendDate(out, static_cast<std::int32_t>(GetU32(src)));
      return;
    case FieldType::kTime:
      AppendTime(out, GetU32(src));
      return;
    case FieldType::kTimestamp: {
      auto v = static_cast<std::int64_t>(GetU64(src));
      // Stored timestamps are never negative, so division gives the day and the remainder the time
      // of day.
      AppendDate(out, static_cast<std::int32_t>(v / kSecondsPerDay));
      out += ' ';
      AppendTime(out, static_cast<std::uint32_t>(v % kSecondsPerDay));
      return;
    }
    case FieldType::kLogical:
      out += src[0] ? "true" : "false";
      return;
    case FieldType::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned i = 0; i < src[0]; ++i) {
        out += kHex[src[1 + i] >> 4];
        out += kHex[src[1 + i] & 15];
      }
      return;
    }
  }
}

// Checks the per-type rules only, not presence. Short, long and money accept every bit pattern, so
// they need no check.
std::optional<std::string> CheckStoredValue(const Field& field, const std::uint8_t* src) {
  switch (field.type) {
    case FieldType::kAlpha: {
      // An empty alpha value is stored as an absent field, never as a present one.
      if (src[0] == 0) return "empty text stored as a value";
      const void* end = std::memchr(src, 0, field.size);
      const std::size_t n = end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - src) : field.size;
      // "ab", then a zero, then "c" fails here: memchr stops at the first zero, and the 'c' after
      // it is not zero.
      if (!IsZero(src + n, field.size - n)) return "bytes after the end of the text";
      return std::nullopt;
    }
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kMoney:
      return std::nullopt;
    case FieldType::kAutoInc:
      if (static_cast<std::int32_t>(GetU32(src)) < 1) return "autoincrement value below 1";
      return std::nullopt;
    case FieldType::kNumber: {
      double v;
      std::uint64_t bits = GetU64(src);
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) return "number is not finite";
      // Zero compares equal while its bits are not all zero only when the sign bit is set.
      if (v == 0 && bits != 0) return "negative zero";
      return std::nullopt;
    }
    case FieldType::kDate: {
      auto d = static_cast<std::int32_t>(GetU32(src));
      if (d < 0 || d > kMaxDay) return "day number " + std::to_string(d) + " is outside 0001-01-01..9999-12-31";
      return std::nullopt;
    }
    case FieldType::kTime:
      if (GetU32(src) >= kSecondsPerDay) return "time of " + std::to_string(GetU32(src)) + " seconds is past midnight";
      return std::nullopt;
    case FieldType::kTimestamp: {
      auto v = static_cast<std::int64_t>(GetU64(src));
      if (v < 0 || v > kMaxTimestamp) return "timestamp outside 0001-01-01..9999-12-31";
      return std::nullopt;
    }
    case FieldType::kLogical:
      if (src[0] > 1) return "logical value " + std::to_string(src[0]) + " is neither 0 nor 1";
      return std::nullopt;
    case FieldType::kBytes:
      // The length byte must be 1..size, and every byte after the data must be zero.
      if (src[0] == 0 || src[0] > field.size) return "byte count " + std::to_string(src[0]) + " is outside 1.." + std::to_string(field.size);
      if (!IsZero(src + 1 + src[0], field.size - src[0])) return "bytes after the end of the value";
      return std::nullopt;
  }
  return "unknown field type";
}

// Reverses EncodeKeyValue type by type: it undoes the sign flips and puts big-endian bytes back in
// little-endian order.
void DecodeKeyValue(const Field& field, const std::uint8_t* src, std::uint8_t* dst) {
  switch (field.type) {
    case FieldType::kAlpha:
      std::memcpy(dst, src, field.size);
      return;
    case FieldType::kShort:
      PutU16(dst, static_cast<std::uint16_t>(GetBE16(src) ^ 0x8000u));
      return;
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
      PutU32(dst, GetBE32(src) ^ 0x80000000u);
      return;
    case FieldType::kTime:
      PutU32(dst, GetBE32(src));
      return;
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      PutU64(dst, GetBE64(src) ^ (1ull << 63));
      return;
    case FieldType::kNumber: {
      const std::uint64_t key = GetBE64(src);
      // The encoder sets the top bit of non-negative doubles and inverts negative ones. So a key
      // with the top bit set had a non-negative value and only loses that bit; any other key is
      // inverted back.
      PutU64(dst, (key >> 63) ? key & ~(1ull << 63) : ~key);
      return;
    }
    case FieldType::kLogical:
      dst[0] = src[0];
      return;
    case FieldType::kBytes:
      // Key forms hold the data first and the length byte last; storage forms hold the length
      // first.
      dst[0] = src[field.size];
      std::memcpy(dst + 1, src, field.size);
      return;
  }
}

// Walks the key field by field: a presence byte, then KeyWidth bytes of key form.
std::string DescribeKey(const TableStructure& s, const Index& index, const std::uint8_t* key) {
  std::string out;
  // Large enough for any field's storage form, including a bytes field's length byte.
  std::uint8_t stored[kMaxSizedField + 1];
  for (const auto f : index.fields) {
    const Field& field = s.fields[f];
    if (!out.empty()) out += ", ";
    out += field.name + " = ";
    if (key[0] == 0) {
      out += "(empty)";
    } else {
      DecodeKeyValue(field, key + 1, stored);
      // Key bytes can decode to something outside the storage rules, and FormatValue needs a valid
      // value, so a value that fails the check is named instead of formatted.
      if (CheckStoredValue(field, stored)) {
        out += "(not a valid value)";
      } else {
        out += '"';
        FormatValue(field, stored, out);
        out += '"';
      }
    }
    key += 1 + KeyWidth(field);
  }
  return out;
}

// Because key forms sort by memcmp, the sign of this result gives the value order, for example a
// negative money amount before a positive one.
int CompareStored(const Field& field, const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t ka[kMaxSizedField + 1], kb[kMaxSizedField + 1];
  EncodeKeyValue(field, a, ka);
  EncodeKeyValue(field, b, kb);
  return std::memcmp(ka, kb, KeyWidth(field));
}

// Keeps a pointer to `fields`, so the vector must outlive these rules.
RecordRules::RecordRules(const std::vector<Field>& fields, const RecordLayout& layout)
    : fields_(&fields), bitmapBytes_(layout.bitmapBytes) {
  for (std::size_t f = 0; f < fields.size(); ++f)
    rules_.push_back({static_cast<std::uint32_t>(layout.offsets[f]), static_cast<std::uint32_t>(StorageWidth(fields[f])),
                      static_cast<std::uint32_t>(f), fields[f].type});
  // CheckRecord's presence bits past the last field: in the last byte, as
  // a layout has them; a layout with more is left to CheckRecord.
  for (std::size_t bit = fields.size(); bit < layout.bitmapBytes * 8u; ++bit)
    if (bit / 8 + 1 == static_cast<std::size_t>(layout.bitmapBytes)) spareBits_ = static_cast<std::uint8_t>(spareBits_ | (1u << (bit % 8)));
    else allChecked_ = false;
}

// Checks stray presence bits first, then each field in order, and reports only the first fault
// found.
std::optional<std::string> CheckRecord(const std::vector<Field>& fields, const RecordLayout& layout,
                                       const std::uint8_t* record) {
  for (std::size_t bit = fields.size(); bit < layout.bitmapBytes * 8u; ++bit)
    if (FieldPresent(record, bit)) return "presence bit " + std::to_string(bit) + " is set past the last field";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::uint8_t* value = record + layout.offsets[i];
    if (!FieldPresent(record, i)) {
      if (!IsZero(value, StorageWidth(fields[i])))
        return "field \"" + fields[i].name + "\" is empty but its bytes are not zero";
      continue;
    }
    if (auto why = CheckStoredValue(fields[i], value)) return "field \"" + fields[i].name + "\": " + *why;
  }
  return std::nullopt;
}

std::optional<std::string> CheckValidity(const TableStructure& s, const RecordLayout& layout,
                                         const std::uint8_t* record) {
  // The first keyFields fields make up the primary key, so every one of them must be present.
  for (std::uint16_t i = 0; i < s.keyFields; ++i)
    if (!FieldPresent(record, i))
      return "field \"" + s.fields[i].name + "\" is part of the primary key and must hold a value";
  for (const auto& c : s.checks) {
    const Field& f = s.fields[c.field];
    if (!FieldPresent(record, c.field)) {
      if (c.required) return "field \"" + f.name + "\" is required";
      continue;
    }
    const std::uint8_t* v = record + layout.offsets[c.field];
    auto show = [&](const std::uint8_t* p) {
      std::string t;
      FormatValue(f, p, t);
      return t;
    };
    // Bounds are compared in key order through CompareStored. The message shows both values as
    // text, for example "5 is below the minimum 10".
    if (c.minimum && CompareStored(f, v, c.minimum->data()) < 0)
      return "field \"" + f.name + "\": " + show(v) + " is below the minimum " + show(c.minimum->data());
    if (c.maximum && CompareStored(f, v, c.maximum->data()) > 0)
      return "field \"" + f.name + "\": " + show(v) + " is above the maximum " + show(c.maximum->data());
  }
  return std::nullopt;
}

// An absent field writes presence 0 and zeros, so absent values are all equal and sort before any
// present value, whose presence byte is 1.
void EncodeIndexKey(const TableStructure& s, const RecordLayout& layout, const Index& index,
                    const std::uint8_t* record, std::uint8_t* key) {
  for (auto f : index.fields) {
    const Field& field = s.fields[f];
    const std::uint16_t w = KeyWidth(field);
    if (FieldPresent(record, f)) {
      *key++ = 1;
      EncodeKeyValue(field, record + layout.offsets[f], key);
    } else {
      *key++ = 0;
      std::memset(key, 0, w);
    }
    key += w;
  }
}

// Picks a form per field once: alpha keys are plain copies, and 4-byte and 8-byte signed types
// only flip the sign bit. Every other type, short included, falls back to EncodeKeyValue.
KeyEncoder::KeyEncoder(const TableStructure& s, const RecordLayout& layout, const Index& index) {
  for (auto f : index.fields) {
    const Field& field = s.fields[f];
    Form form = Form::kOther;
    switch (field.type) {
      case FieldType::kAlpha: form = Form::kCopy; break;
      case FieldType::kLong:
      case FieldType::kAutoInc:
      case FieldType::kDate: form = Form::kSigned32; break;
      case FieldType::kMoney:
      case FieldType::kTimestamp: form = Form::kSigned64; break;
      default: break;
    }
    parts_.push_back({&field, static_cast<std::uint32_t>(layout.offsets[f]), KeyWidth(field), f, form});
  }
}

}  // namespace tambril
