// Setting value parsers: turn sample-sheet setting texts into validated
// numbers, switches and choices, from a bare text or by key from the settings
// map the sample-sheet loader delivers (exact, case-sensitive keys); two
// plain unsigned parsers for option values; and the split of hardware
// channels between decompression and compression.
//
// A value that breaks a rule is a user error in the sample sheet: the
// customer log gets the assertion head and the explanation naming the
// setting, then Assertion is raised with both lines (the entry prints the
// usage and "ERROR: " with it and exits 1). Nothing is caught here. The
// functions keep no state and may run on any thread.
#pragma once

#include <map>
#include <string>

struct BCLConversionSettings;
struct FlowCellInfo;

// Setting name -> value text, as the sample-sheet loader delivers it.
using SettingsMap = std::map<std::string, std::string>;

// Base-10 unsigned value of `text`. `error` is set when the text does not
// start with a digit (so also empty, signed or blank-led texts), when
// characters follow the number, or on overflow; the converted value is
// returned in every case (0 when nothing was converted). `error` is left
// unchanged on success.
[[nodiscard]] unsigned long reliable_strtoul(const std::string& text, bool& error);
// The same rules; -1 on any failure or a value beyond int, else the value.
[[nodiscard]] int str_to_unsigned_or_neg1(const std::string& text);

// Integer setting in [minimum, maximum]; a null or empty text gives the
// default unchecked. Leading blanks and a sign are allowed.
[[nodiscard]] int GetIntInRange(const char* text, const char* name, int minimum, int maximum, int defaultValue);
[[nodiscard]] int GetIntInRange_Map(const SettingsMap& settings, const char* name, int minimum, int maximum,
                                    int defaultValue);
// Decimal setting in [minimum, maximum] (NaN and infinities fail any finite
// range); a null or empty text gives the default unchecked.
[[nodiscard]] float GetFloatInRange(const char* text, const char* name, float minimum, float maximum,
                                    float defaultValue);
[[nodiscard]] float GetFloatInRange_Map(const SettingsMap& settings, const char* name, float minimum, float maximum,
                                        float defaultValue);
// "true" or "false" in any letter case, the whole text.
[[nodiscard]] bool GetBool(const std::string& text, const char* name);
// The default with `present` cleared when the key is absent; else `present`
// set and GetBool of the value.
[[nodiscard]] bool GetBool_Map(const SettingsMap& settings, const char* name, bool defaultValue, bool& present);
// AdapterBehavior: empty or "trim" (any case) 1, "mask" 0.
[[nodiscard]] int GetAdapterTruncateBehavior(const std::string& text);
// By the key "AdapterBehavior"; absent gives 1 (trim).
[[nodiscard]] int GetAdapterTruncateBehaviorSetting(const SettingsMap& settings);

// Splits the hardware channels: `available` decompression channels (A) and
// `compressors` (B). Stores the decision in the settings' numHwDecompressors
// and numHwCompressors. Returns the surplus of A over B, or, when preloaded
// compressed input is split automatically on a large channel count, half
// of all channels; with an explicit request, the part of it beyond the
// surplus. A request the input cannot use is logged and raised as Assertion.
[[nodiscard]] int decide_hw_zipunzip_stream_allocation(const FlowCellInfo& fc, BCLConversionSettings& settings,
                                                       int available, int compressors);
