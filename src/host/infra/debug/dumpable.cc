/*
 * Lets objects register with the process-wide HangDumper, which keeps non-owning pointers in a
 * slot list under a mutex and writes each live object's hang information once. A Dumpable must
 * deregister before it is destroyed, and registering twice without deregistering fails the
 * assertion.
 */
#include "infra/debug/dumpable.h"

#include <unistd.h>

#include <iostream>

#include "infra/util/vardex_exception.h"

namespace {

const char kSource[] = "src/host/infra/util/dumpable";

}  // namespace

Dumpable::~Dumpable() {
  if (m_isRegistered) {
    // Raised from a destructor, the assertion ends the process: a registered
    // object about to vanish would leave a dangling entry in the hang report.
    vardex_assert_fail_(kSource, 22, "(!m_isRegistered)", "Dumpable object was never deregistered: '", m_className,
                        "'");
  }
}

void Dumpable::registerAsDumpableObject() {
  if (m_isRegistered) {
    vardex_assert_fail_(kSource, 32, "(!m_isRegistered)",
                        "Attempting to register an already registered Dumpable object: '", m_className, "'");
  }
  // The class name is captured at registration so the destructor's failure message can name the
  // object.
  m_className = GetDumpableClass();
  m_isRegistered = true;
  HangDumper::Instance()->Register(this);
}

void Dumpable::deregisterAsDumpableObject() {
  if (!m_isRegistered) return;
  HangDumper::Instance()->Deregister(this);
  m_isRegistered = false;
  m_className.clear();
}

HangDumper* HangDumper::Instance() {
  // Created on first use and never deleted.
  static HangDumper* const m_Instance = new HangDumper;
  return m_Instance;
}

void HangDumper::Register(Dumpable* obj) {
  infra::MutexLock lock(m_mutex);
  for (auto& slot : m_list) {
    // Freed slots are reused, so register and deregister cycles do not grow the list.
    if (slot == nullptr) {
      slot = obj;
      return;
    }
  }
  m_list.push_back(obj);
}

void HangDumper::Deregister(Dumpable* obj) {
  infra::MutexLock lock(m_mutex);
  for (auto& slot : m_list) {
    if (slot == obj) slot = nullptr;
  }
}

void HangDumper::Dump(std::ostream& os) {
  infra::MutexLock lock(m_mutex);
  // Only the first dump writes anything; later calls return at once.
  if (m_dumped) return;
  m_dumped = true;
  for (Dumpable* obj : m_list) {
    if (obj == nullptr) continue;
    os << std::dec << std::endl;
    os << "Dumping " << obj->GetDumpableClass() << std::endl;
    obj->DumpHangInfo(os);
  }
}

void vardex_spin() {
  std::cerr << "Spinning" << std::flush;
  // Never returns; prints a dot every three seconds.
  for (;;) {
    std::cerr << "." << std::flush;
    sleep(3);
  }
}
