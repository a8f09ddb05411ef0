// Reading what a conversion wrote: every gzip member of a FASTQ file
// inflated with zlib (one member per output buffer), records split into
// name, sequence and quality with the FASTQ line rules checked, and the
// files below an output directory listed by relative path.
#pragma once

#include <string>
#include <vector>

#include "acceptance/conversion_model.h"

namespace runfold_acceptance {

// Inflates every member of a gzip file. False with a reason in *error when
// the file is missing, truncated or not gzip.
bool GunzipFile(const std::string& path, std::string* text, std::string* error);

// Splits FASTQ text into records. False with a reason in *error when a
// record is malformed (no "@", no "+" line, lengths differ, no final line
// feed).
bool ParseFastq(const std::string& text, std::vector<FastqRecord>* records, std::string* error);

// Regular files below dir whose names end with suffix, as paths relative
// to dir, sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& suffix);

}  // namespace runfold_acceptance
