/*
 * Reads one fixed path through ReadFileIntoBuf. Read returns the member m_empty when nothing was
 * read; otherwise it credits the byte count to the watchdog as ignorable. The monitor hooks always
 * report awake and never report a fault.
 */
#include "infra/debug/system_file_reader.h"

#include "infra/debug/watchdog.h"

SystemFileReader::SystemFileReader(std::string path)
    : MonitorBase(0, "SystemFileReader"), m_path(std::move(path)), m_watchDog(&WatchDog::Instance()) {}

SystemFileReader::~SystemFileReader() = default;

const char* SystemFileReader::Read() {
  const int64_t n = ReadFileIntoBuf(m_path.c_str());
  if (n <= 0) return m_empty;
  if (m_watchDog != nullptr) m_watchDog->IncrementIgnorableBytesRead(static_cast<uint64_t>(n));
  return ReadBuf();
}

bool SystemFileReader::IsAwake(uint32_t) const { return true; }

bool SystemFileReader::DetectFault(uint32_t) { return false; }

void SystemFileReader::DumpHangInfo(std::ostream& os) {
  os << "SystemFileReader:" << std::endl;
  os << "  filename: " << m_path << std::endl;
  os << std::endl;
}
