/*
 * Turns sample-sheet setting texts into checked integers, decimals, switches and the adapter
 * choice, and splits hardware channels between decompression and compression. Each _Map variant
 * looks its key up with find_setting and returns the default unchecked when the key is absent,
 * otherwise it hands the text to the bare parser. Every failed check goes through CLOG_ASSERT_AT
 * or VARDEX_ASSERT_AT tagged with kSourceUnit, so no parser returns a value that broke its rule.
 */
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include <boost/lexical_cast.hpp>

#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/setting_parsers.cc";
}  // namespace

namespace {

// strtoul itself skips leading blanks and accepts a sign, negating the result, so "-1" would come
// back as ULONG_MAX; this guard refuses such texts before conversion.
bool starts_with_digit(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// A null result tells an absent key from one whose value is empty. The pointer points into the map
// and stays valid only while the map is unchanged.
const std::string* find_setting(const SettingsMap& settings, const char* name) {
  auto it = settings.find(name);
  return it == settings.end() ? nullptr : &it->second;
}

// Logs the counts and then raises, so decide_hw_zipunzip_stream_allocation never reaches its
// stores after a request that is too large.
void too_many_decompressors(int requested, int available) {
  clog_error("Number of HW decompressors specified (%d) is greater than number available (%d)\n", requested,
             available);
  VARDEX_ASSERT_AT(kSourceUnit, 28, false);
}

}  // namespace

unsigned long reliable_strtoul(const std::string& text, bool& error) {
  if (!starts_with_digit(text)) {
    error = true;
    return 0;
  }
  char* ended = nullptr;
  // strtoul sets errno only on overflow, so it is cleared first; ULONG_MAX with ERANGE then tells
  // overflow from a text that really spells ULONG_MAX.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &ended, 10);
  // A trailing character fails the check but keeps the value: "12a" returns 12 with error set.
  if (*ended != '\0' || (value == ULONG_MAX && errno == ERANGE)) error = true;
  return value;
}

int str_to_unsigned_or_neg1(const std::string& text) {
  bool error = false;
  const unsigned long value = reliable_strtoul(text, error);
  // A number beyond int would wrap into an unrelated small value.
  return error || value > static_cast<unsigned long>(INT_MAX) ? -1 : static_cast<int>(value);
}

// strtol accepts leading blanks and a sign. A text of blanks only converts nothing, so ended stays
// on the blank and the pure-integer check fails.
int GetIntInRange(const char* text, const char* name, int min, int max, int defaultValue) {
  if (text == nullptr || *text == '\0') return defaultValue;
  char* ended = nullptr;
  // long is wider than int here, so a value beyond int fails the range check.
  const long value = std::strtol(text, &ended, 10);
  CLOG_ASSERT_AT(kSourceUnit, 57, *ended == '\0',
                 "Sample Sheet Error: Setting %s is not a pure integer value\n", name);
  CLOG_ASSERT_AT(kSourceUnit, 58, value >= min && value <= max,
                 "Sample Sheet Error: Setting %s not in valid range [%d, %d]\n", name, min, max);
  return static_cast<int>(value);
}

int GetIntInRange_Map(const SettingsMap& settings, const char* name, int minimum, int maximum, int defaultValue) {
  const std::string* value = find_setting(settings, name);
  return value == nullptr ? defaultValue : GetIntInRange(value->c_str(), name, minimum, maximum, defaultValue);
}

float GetFloatInRange(const char* text, const char* name, float min, float max, float defaultValue) {
  if (text == nullptr || *text == '\0') return defaultValue;
  const std::string s(text);
  const char last = s.back();
  float value = 0.0f;
  // A text ending in a sign or an exponent letter, such as "1e" or "2.5e-", is refused as the
  // wrong type without being converted.
  const bool dangling = last == '+' || last == '-' || last == 'e' || last == 'E';
  // try_lexical_convert does not throw. It succeeds only when the whole text is a number, so
  // "1.5x" fails.
  const bool converted = !dangling && boost::conversion::try_lexical_convert(s, value);
  if (!converted)
    CLOG_ASSERT_AT(kSourceUnit, 75, false, "Sample Sheet Error: %s is the wrong type for parameter %s\n",
                   text, name);
  // NaN compares false against both bounds, so it always fails here.
  CLOG_ASSERT_AT(kSourceUnit, 76, value >= min && value <= max,
                 "Sample Sheet Error: Setting %s not in valid range [%f, %f]\n", name,
                 static_cast<double>(min), static_cast<double>(max));
  return value;
}

float GetFloatInRange_Map(const SettingsMap& settings, const char* name, float minimum, float maximum,
                          float defaultValue) {
  const std::string* value = find_setting(settings, name);
  return value == nullptr ? defaultValue : GetFloatInRange(value->c_str(), name, minimum, maximum, defaultValue);
}

bool GetBool(const std::string& text, const char* name) {
  // strcasecmp stops at a NUL byte, so the size checks refuse a text like "true" followed by a NUL
  // and more characters.
  if (strcasecmp(text.c_str(), "true") == 0 && text.size() == 4) return true;
  if (strcasecmp(text.c_str(), "false") == 0 && text.size() == 5) return false;
  VARDEX_ASSERT_AT(kSourceUnit, 90, false, "Error parsing boolean parameter '", name, "': ", text);
  return false;  // not reached
}

bool GetBool_Map(const SettingsMap& settings, const char* name, bool defaultValue, bool& present) {
  const std::string* value = find_setting(settings, name);
  // present is set before parsing, so it reads true even when GetBool raises on the value.
  present = value != nullptr;
  return value == nullptr ? defaultValue : GetBool(*value, name);
}

int GetAdapterTruncateBehavior(const std::string& text) {
  if (text.empty()) return 1;
  if (text.size() == 4 && strcasecmp(text.c_str(), "mask") == 0) return 0;
  if (text.size() == 4 && strcasecmp(text.c_str(), "trim") == 0) return 1;
  CLOG_ASSERT_AT(kSourceUnit, 104, false,
                 "Sample Sheet Error: AdapterBehavior must be set to either 'mask' or 'trim'.\n");
  return 1;  // not reached
}

int GetAdapterTruncateBehaviorSetting(const SettingsMap& settings) {
  const std::string* value = find_setting(settings, "AdapterBehavior");
  return value == nullptr ? 1 : GetAdapterTruncateBehavior(*value);
}

int decide_hw_zipunzip_stream_allocation(const FlowCellInfo& fc, BCLConversionSettings& settings, int available,
                                         int compressorsIn) {
  // With available 12 and compressors 4, total is 12 and surplus 8. With available 4 and
  // compressors 12, surplus is 0.
  const int total = std::max(available, compressorsIn);
  const int surplus = available > compressorsIn ? available - compressorsIn : 0;
  int result = surplus;
  const int requested = settings.numHwDecompressors;
  int compressors = compressorsIn;
  int decompressors = 0;
  if (settings.preloadTiles && fc.bclCompressed) {
    if (requested == -1) {
      decompressors = surplus;
      // Large channel counts are split about evenly; the thresholds differ
      // with the host's size.
      const bool large = settings.numHwThreads > 16 ? total > 10 : total > 3;
      // Example with more than 16 threads, available 12 and compressors 4: large since 12 > 10,
      // half is 6, which exceeds 4, so decompressors are 8, compressors stay 4 and 6 is returned.
      if (large) {
        const int half = (total + 1) / 2;
        result = half;
        if (half <= compressorsIn) {
          compressors = half;
          decompressors = total - half;
        } else {
          decompressors = total - compressorsIn;
        }
      }
      // Example with 16 or fewer threads, available 4 and compressors 12: half gives 6 and 6. The
      // cap moves 2 back, leaving 4 decompressors and 8 compressors, and 6 is returned.
      if (decompressors > available) {
        compressors += decompressors - available;
        decompressors = available;
      }
    } else if (requested > available) {
      too_many_decompressors(requested, available);
    } else {
      // The surplus serves first and the rest is taken from the compressors. With available 8,
      // compressors 4 and a request of 6: surplus 4, result 2, compressors 2.
      decompressors = requested;
      result = std::max(requested - surplus, 0);
      compressors = compressorsIn - result;
    }
  } else {
    // Without preloaded compressed input, -1 uses no decompressors yet still returns the surplus,
    // while an explicit 0 returns 0.
    if (requested == -1) {
      decompressors = 0;
      compressors = compressorsIn;
    } else if (requested > available) {
      too_many_decompressors(requested, available);
    } else if (requested > 0) {
      clog_error(
          "HW Decompressors (set to %d) cannot be used with this input (preloading is off), likely due to "
          "aggregated BCLs\n",
          requested);
      VARDEX_ASSERT_AT(kSourceUnit, 159, false);
    } else {
      decompressors = requested;
      compressors = compressorsIn;
      result = 0;
    }
  }
  // Both counts are stored only here, so every raising path leaves the settings as they were.
  settings.numHwDecompressors = decompressors;
  settings.numHwCompressors = compressors;
  return result;
}
