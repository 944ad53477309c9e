// main() of every test program: GTK (with its C++ wrappers) is initialised
// when a display is there,
// so the same programs run the screen-free tests anywhere.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

namespace {

// Repeats every failure's text once more when the program ends: the test
// programs are chatty, and a log that keeps only its head and tail would
// otherwise show which test failed but not why.
class FailureRecap : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override {
    m_test = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const testing::TestInfo&) override { m_test = "(outside a test)"; }
  // Called with the framework's own lock held: nothing here may ask it for anything.
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string where = m_test + " at " + (result.file_name() ? result.file_name() : "?") + ":" +
             std::to_string(result.line_number());
    m_failures.push_back(where + "\n" + result.message());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (m_failures.empty()) return;
    std::printf("\n[  RECAP   ] %zu failure(s):\n", m_failures.size());
    for (const std::string& failure : m_failures) std::printf("[  RECAP   ] %s\n", failure.c_str());
    std::fflush(stdout);
  }

 private:
  std::string m_test = "(outside a test)";
  std::vector<std::string> m_failures;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureRecap);
  const char* display = std::getenv("DISPLAY");
  if (display && *display && gtk_init_check(&argc, &argv)) Gtk::Main::init_gtkmm_internals();
  return RUN_ALL_TESTS();
}
