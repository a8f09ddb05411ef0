// fnameManager: default names of a job's output files (the compressed file
// of a compression, the FASTQ outputs of a decompression, and the outputs
// that restore the FASTQ names recorded in a compressed file), with the
// caller's output name and directory applied on top; and the directory of
// the running executable, the last place the reference-data lookup tries.
//
// Pure string work on the context's current values: nothing is opened or
// tested. Names recorded inside a compressed file come from outside: they
// are reduced to a base name and refused (false) when empty, ".", "..", or
// holding control characters, so an output can never land outside the
// output folder. The generators that append "/" to the context's
// outputDirectory must not run concurrently with each other.
#pragma once

#include <string>

namespace read_compression {

class globalContext;

class fnameManager {
 public:
  explicit fnameManager(globalContext* ctx) : ctx_(ctx) {}

  // Last path component ("/" for "/", "" for "").
  [[nodiscard]] static std::string baseFname(std::string name);
  // Text up to and including the last "/", or "".
  [[nodiscard]] static std::string getPathName(const std::string& name);
  // Drops the last extension when `ext` is empty or equals it; leaves
  // `result` unchanged when `ext` names another extension.
  static void removeExtension(std::string name, std::string& result, const std::string& ext);

  void generateCompressedName(std::string& result);
  void generateOutDeCompressedNames(std::string& result1, std::string& result2);
  // False when a recorded name is unusable as a file name (see above).
  [[nodiscard]] bool generateOutDeCompressedOrignalNamesFQ(std::string rec1, std::string rec2, std::string& result1,
                                                           std::string& result2);

  // Executable's directory without a trailing "/", or "".
  [[nodiscard]] static std::string whereami_exec();
  // Absolute path of the executable into `dest` (no NUL); returns its length
  // (a capacity below it copies nothing), or -1. `dirLength` receives the
  // index of the last "/".
  static int wai_getExecutablePath(char* dest, int capacity, int* dirLength);
  // The same for the module holding the caller's code.
  static int wai_getModulePath(char* dest, int capacity, int* dirLength);
  // "\r%3d%% [|||   ]" progress line on standard output.
  static void printProgress(double fraction);

  // A recorded name reduced to its base name, or "" when unusable.
  [[nodiscard]] static std::string safeRecordedName(const std::string& name);

 private:
  globalContext* ctx_;
};

}  // namespace read_compression
