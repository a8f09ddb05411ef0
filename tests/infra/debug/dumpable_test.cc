// Dumpable objects and the hang dumper.
#include <sstream>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/dumpable.h"
#include "infra/util/vardex_exception.h"

namespace {

class Named : public Dumpable {
 public:
  Named(std::string cls, std::string text) : m_cls(std::move(cls)), m_text(std::move(text)) {}
  // Named deregisters itself when destroyed; Careless below does not, which is what the
  // process-ending test relies on.
  ~Named() override { deregisterAsDumpableObject(); }
  void DumpHangInfo(std::ostream& os) override { os << m_text; }
  std::string GetDumpableClass() const override { return m_cls; }

 private:
  std::string m_cls, m_text;
};

// Deregistering Two frees its slot and Four takes it, so the report runs One, Four, Three. After
// that first report, Dump writes nothing, even with Two registered again.
TEST(HangDumperTest, FreedSlotsAreReusedAndTheReportIsWrittenOnce) {
  HangDumper dumper;
  Named one("One", "1\n"), two("Two", "2\n"), three("Three", "3\n"), four("Four", "");
  dumper.Register(&one);
  dumper.Register(&two);
  dumper.Register(&three);
  dumper.Deregister(&two);
  dumper.Register(&four);
  std::ostringstream os;
  os << std::hex;
  dumper.Dump(os);
  EXPECT_EQ(os.str(), "\nDumping One\n1\n\nDumping Four\n\nDumping Three\n3\n");
  dumper.Register(&two);
  std::ostringstream again;
  dumper.Dump(again);
  EXPECT_EQ(again.str(), "");
}

// Deregistering an unregistered object does nothing, and so does a second deregistration. A second
// registration throws an Assertion that names the class.
TEST(DumpableTest, RegistrationIsTrackedAndDoubleRegistrationIsAnAssertion) {
  Named obj("Thing", "");
  obj.deregisterAsDumpableObject();  // not registered: nothing
  obj.registerAsDumpableObject();
  EXPECT_TRUE(obj.IsRegistered());
  try {
    obj.registerAsDumpableObject();
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion failed in src/host/infra/util/dumpable line 32 -- (!m_isRegistered) -- "
                 "Attempting to register an already registered Dumpable object: 'Thing'");
  }
  obj.deregisterAsDumpableObject();
  obj.deregisterAsDumpableObject();
  EXPECT_FALSE(obj.IsRegistered());
}

class Careless : public Dumpable {
 public:
  void DumpHangInfo(std::ostream&) override {}
  std::string GetDumpableClass() const override { return "Careless"; }
};

TEST(DumpableTest, DestroyingARegisteredObjectEndsTheProcess) {
  // Runs in a child because the destructor's failed check ends the process by a signal. The
  // assertion text must still reach standard error.
  const auto r = debug_test::RunInChild([] {
    {
      Careless c;
      c.registerAsDumpableObject();
    }
    return 0;
  });
  EXPECT_TRUE(r.Signaled()) << r.err;
  EXPECT_NE(r.err.find("Assertion failed in src/host/infra/util/dumpable line 22 -- (!m_isRegistered) -- "
                       "Dumpable object was never deregistered: 'Careless'"),
            std::string::npos)
      << r.err;
}

TEST(VardexSpinTest, AnnouncesAndNeverReturns) {
  // vardex_spin prints "Spinning.." and never returns, so the child is killed after 4 seconds.
  const auto r = debug_test::RunInChild(
      [] {
        vardex_spin();
        return 0;
      },
      4);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err, "Spinning..");
}

}  // namespace
