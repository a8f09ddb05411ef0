// Dumpable objects and the hang dumper.
//
// A long-lived object whose state helps to explain a hang derives from
// Dumpable, calls registerAsDumpableObject() at the end of its own
// construction (when GetDumpableClass already answers for the subclass) and
// deregisterAsDumpableObject() before it is destroyed; destroying a registered
// object is an assertion failure and ends the process.
//
// HangDumper keeps the registered objects in slots (a freed slot is reused,
// so the report follows slot order) and writes every object's description
// into one report, once per process. Its mutex is held while the objects
// describe themselves, so constructing or destroying a dumpable object waits
// for a running report. Any thread may register, deregister or dump.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "infra/public/mutex.h"

class Dumpable {
 public:
  Dumpable() = default;
  virtual ~Dumpable();
  Dumpable(const Dumpable&) = delete;
  Dumpable& operator=(const Dumpable&) = delete;

  virtual void DumpHangInfo(std::ostream& os) = 0;
  virtual std::string GetDumpableClass() const = 0;

  // Registering twice is an assertion failure.
  void registerAsDumpableObject();
  // Does nothing when the object is not registered.
  void deregisterAsDumpableObject();

  bool IsRegistered() const { return m_isRegistered; }

 private:
  bool m_isRegistered = false;
  std::string m_className;
};

class HangDumper {
 public:
  // The process-wide dumper, created on first use (thread-safe), never
  // destroyed.
  static HangDumper* Instance();

  // Separate dumpers serve tests; the system uses Instance() only.
  HangDumper() = default;
  HangDumper(const HangDumper&) = delete;
  HangDumper& operator=(const HangDumper&) = delete;

  void Register(Dumpable* obj);
  void Deregister(Dumpable* obj);
  // Writes "\nDumping <class>\n" and the description of every registered
  // object, in slot order; only the first call writes anything.
  void Dump(std::ostream& os);

 private:
  infra::Mutex m_mutex;
  std::vector<Dumpable*> m_list GUARDED_BY(m_mutex);
  bool m_dumped GUARDED_BY(m_mutex) = false;
};

// Writes "Spinning", then one "." every 3 seconds to standard error, forever:
// a failed process stays alive for inspection until it is killed.
[[noreturn]] void vardex_spin();
