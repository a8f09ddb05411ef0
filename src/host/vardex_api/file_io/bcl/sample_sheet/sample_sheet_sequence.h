// Character rules for sample-sheet texts that become sequences or names, and
// the reverse complement of index sequences.
//
// The predicates are pure and thread-safe. ReverseComplement is a
// sample-sheet check as well: a letter other than upper-case A, C, G, T is
// the user's error, written to the customer log and raised as RunExit(1).
#pragma once

#include <string>

// Only upper-case A, C, G, T; the empty text passes.
[[nodiscard]] bool is_valid_sequence(const std::string& text);
// Only "+" and upper-case A, C, G, T; the empty text passes.
[[nodiscard]] bool is_valid_adapter_sequence(const std::string& text);
// An adapter text of one or more sequences joined by "+" with no empty
// sequence among them ("A++C", "+A" and "A+" have one).
[[nodiscard]] bool adapter_text_has_empty_sequence(const std::string& text);
// Not "Undetermined" in any case, and only ASCII letters, digits, "-" and "_";
// the empty text passes (emptiness is reported on its own).
[[nodiscard]] bool is_valid_sample_ID(const std::string& text);
// Only ASCII letters, digits, "-" and "_"; the empty text passes. Names that
// become folder names under the output directory must pass this.
[[nodiscard]] bool is_valid_folder_name(const std::string& text);

// The reverse complement over A<->T, C<->G. Any other character ends the run
// with "Sample Sheet Error: Invalid character '<c>' in barcode sequence
// (uppercase A, C, G, T only)".
[[nodiscard]] std::string ReverseComplement(const std::string& sequence);
