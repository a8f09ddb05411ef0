// compose_compression_suffix: the file-name suffix of the FASTQ outputs,
// appended after ".fastq" by the per-sample path builders. ".gz" for gzip
// output, ".ozx" for the compressed read format (both only when output
// compression is on), "" otherwise. A pure function of the settings.
#pragma once

#include <string>

struct BCLConversionSettings;

[[nodiscard]] std::string compose_compression_suffix(const BCLConversionSettings& settings);
