// Module initialisation: what an import leaves, the version check, the
// imports, the gate and the failure report.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/embedded.h"
#include "tests/support/files.h"
#include "tests/support/interpose.h"

namespace corvane::testing {
namespace {

// Runs the module's initialisation through run_init in an embedded interpreter and checks both the
// outcome it returns and what it leaves in sys.modules. A test first prepares interpreter state
// with exec, set_argv or a fake, then runs the import, then reads values back with eval_string.
// That state is shared: globals such as _real_import outlast the exec that made them, so TearDown
// undoes the fake version, the forced creation failure, the warning filters and a replaced
// __import__.
class InitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fake_version(nullptr);
    fail_module_creation(false);
    // TearDown also runs when a failed ASSERT has left the test early. The globals() guard is for
    // tests that never replaced __import__, where the name would raise NameError.
    exec("import warnings, __builtin__\n"
         "warnings.resetwarnings()\n"
         "if '_real_import' in globals(): __builtin__.__import__ = _real_import\n");
  }
};

// What the interpreter itself puts in a module it creates and imports.
const std::vector<std::string> kHostAttributes = {"__doc__", "__file__", "__name__",
                                                  "__package__"};

// Keeps the order of module_attribute_names, and the caller compares with a list in byte order
// ("ET" before the underscores, "os" after them), so the order matters as well as the names.
std::vector<std::string> own_attributes() {
  std::vector<std::string> own;
  for (const std::string& name : module_attribute_names())
    if (std::find(kHostAttributes.begin(), kHostAttributes.end(), name) == kHostAttributes.end())
      own.push_back(name);
  return own;
}

TEST_F(InitTest, OrdinaryImportBindsModulesOnlyAndTouchesNothing) {
  TempDir dir;
  make_dataset(dir / "a", {{{"x.xml", annotation("annotation", {object("car")})}}});
  // The arguments are usable, so a merge started by mistake would not simply stop at a missing
  // sys.argv[1]; the absent "out" is then real evidence that nothing ran.
  set_argv({"prog", (dir / "a").string(), (dir / "a").string(), (dir / "out").string()});

  InitOutcome outcome = run_init(Switch::kOff);

  ASSERT_FALSE(outcome.failed) << outcome.exception << ": " << outcome.message;
  EXPECT_EQ(outcome.printed, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(own_attributes(),
            (std::vector<std::string>{"ET", "__builtins__", "__test__", "os", "shutil", "sys"}));
  EXPECT_EQ(eval_string("sys.modules['corvane'].__name__"), "corvane");
  EXPECT_EQ(eval_string("sys.modules['corvane'].__builtins__ is __import__('__builtin__')"), "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].ET is __import__('xml.etree.ElementTree', fromlist=['*'])"), "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].__test__ == {}"), "True");
}

TEST_F(InitTest, IsMainSwitchNamesTheModuleMainAndRunsTheMerge) {
  set_argv({"prog"});
  InitOutcome outcome = run_init(Switch::kOn);
  EXPECT_EQ(eval_string("sys.modules['corvane'].__name__"), "__main__");
  EXPECT_EQ(outcome.exception, "IndexError");  // the run reached sys.argv[1]
  EXPECT_EQ(outcome.module_entry().line, 7);
}

TEST_F(InitTest, VersionMismatchWarnsWithTheRunningVersion) {
  struct Case {
    const char* version;
    bool warns;
  };
  // Only the first three characters count: "2.7.18 (default)" gives "2.7" and matches, while "2"
  // is shorter, differs, and is reported whole.
  for (const Case& c : {Case{"2.7.18 (default)", false}, Case{"2.7", false},
                        Case{"2.6.9 (old)", true}, Case{"3.7", true}, Case{"2", true}}) {
    SCOPED_TRACE(c.version);
    // The catcher is entered and left by hand because a with block cannot span separate exec
    // calls. The 'always' filter keeps a repeat of the same warning from being suppressed in later
    // cases.
    exec("import warnings\n"
         "_catcher = warnings.catch_warnings(record=True)\n"
         "_warned = _catcher.__enter__()\n"
         "warnings.simplefilter('always')\n");
    fake_version(c.version);
    InitOutcome outcome = run_init(Switch::kOff);
    fake_version(nullptr);
    exec("_catcher.__exit__(None, None, None)\n");
    EXPECT_FALSE(outcome.failed) << outcome.message;
    if (c.warns) {
      // Fatal, because the next lines index _warned[0].
      ASSERT_EQ(eval_string("len(_warned)"), "1");
      EXPECT_EQ(eval_string("_warned[0].category.__name__"), "RuntimeWarning");
      EXPECT_EQ(eval_string("_warned[0].message"),
                "compiletime version 2.7 of module 'corvane' does not match runtime version " +
                    std::string(c.version).substr(0, 3));
    } else {
      EXPECT_EQ(eval_string("len(_warned)"), "0");
    }
  }
}

TEST_F(InitTest, VersionWarningAsErrorStopsBeforeTheModuleExists) {
  // The 'error' filter turns the warning into an exception, raised before the module is created;
  // hence no line (-1) and no entry in sys.modules.
  exec("import warnings\nwarnings.simplefilter('error')\n");
  fake_version("2.6.9");
  InitOutcome outcome = run_init(Switch::kOff);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.exception, "RuntimeWarning");
  EXPECT_EQ(outcome.message,
            "compiletime version 2.7 of module 'corvane' does not match runtime version 2.6");
  EXPECT_EQ(outcome.module_entry().line, -1);
  EXPECT_EQ(eval_string("'corvane' in sys.modules"), "False");
}

TEST_F(InitTest, ImportsGoThroughTheBuiltinImportInstalledAtTheTime) {
  // The imported modules may import others through the same hook, so only calls whose globals are
  // named 'corvane' are recorded.
  exec("import __builtin__\n"
       "_real_import = __builtin__.__import__\n"
       "_imports = []\n"
       "def _recording_import(*args):\n"
       "    if len(args) > 1 and args[1].get('__name__') == 'corvane': _imports.append(args)\n"
       "    return _real_import(*args)\n"
       "__builtin__.__import__ = _recording_import\n");
  InitOutcome outcome = run_init(Switch::kOff);
  exec("__builtin__.__import__ = _real_import\n");
  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(eval_string("[a[0] for a in _imports]"),
            "['sys', 'os', 'xml.etree.ElementTree', 'shutil']");
  // With a dotted name, __import__ returns the top package unless the from-list is non-empty;
  // ['*'] is what makes ET the ElementTree module and not xml.
  EXPECT_EQ(eval_string("[a[3] for a in _imports]"), "[[], [], ['*'], []]");
  EXPECT_EQ(eval_string("set(a[4] for a in _imports)"), "set([-1])");
  EXPECT_EQ(eval_string("all(a[1] is vars(sys.modules['corvane']) and a[2] == {} and len(a) == 5"
                        " for a in _imports)"),
            "True");
}

TEST_F(InitTest, FailingImportIsReportedAtItsOwnLine) {
  struct Case {
    const char* module;
    int line;
  };
  for (const Case& c : {Case{"sys", 1}, Case{"os", 2}, Case{"xml.etree.ElementTree", 3},
                        Case{"shutil", 4}}) {
    SCOPED_TRACE(c.module);
    set_global("_refused", c.module);
    exec("import __builtin__\n"
         "_real_import = __builtin__.__import__\n"
         "def _refusing_import(name, *rest):\n"
         "    if name == _refused and rest[0].get('__name__') == 'corvane':\n"
         "        raise ImportError('refused ' + name)\n"
         "    return _real_import(name, *rest)\n"
         "__builtin__.__import__ = _refusing_import\n");
    InitOutcome outcome = run_init(Switch::kOff);
    // Must come before the next case: otherwise _real_import would be bound to the previous hook,
    // which looks that name up when called and would end up calling itself without end.
    exec("__builtin__.__import__ = _real_import\n");
    EXPECT_EQ(outcome.exception, "ImportError");
    EXPECT_EQ(outcome.message, std::string("refused ") + c.module);
    ASSERT_FALSE(outcome.traceback.empty());
    EXPECT_EQ(outcome.traceback.front().file, "<corvane>/");  // listed first
    EXPECT_EQ(outcome.traceback.front().line, c.line);
    EXPECT_EQ(outcome.traceback.front().function, "init corvane");
  }
}

TEST_F(InitTest, GateComparisonThatRaisesFailsLineSix) {
  exec("import imp, sys\n"
       "class _Unequal(object):\n"
       "    def __eq__(self, other): raise TypeError('no comparison')\n"
       "_stand_in = imp.new_module('corvane')\n"
       "_stand_in.__name__ = _Unequal()\n"
       "sys.modules['corvane'] = _stand_in\n");
  InitOutcome outcome = run_init(Switch::kOff, /*fresh_module=*/false);
  EXPECT_EQ(outcome.exception, "TypeError");
  EXPECT_EQ(outcome.module_entry().line, 6);
}

TEST_F(InitTest, LineSuffixFollowsClineInTraceback) {
  set_argv({"prog"});
  // Removes any setting left by an earlier run, so the first run finds the attribute absent; it
  // then behaves as False and stores False.
  exec("import sys\n"
       "_runtime = sys.modules.get('_corvane_runtime')\n"
       "if _runtime is not None and hasattr(_runtime, 'cline_in_traceback'):\n"
       "    del _runtime.cline_in_traceback\n");

  InitOutcome absent = run_init(Switch::kOn);
  EXPECT_EQ(absent.module_entry().function, "init corvane");
  EXPECT_EQ(eval_string("sys.modules['_corvane_runtime'].cline_in_traceback is False"), "True");

  exec("sys.modules['_corvane_runtime'].cline_in_traceback = True\n");
  InitOutcome shown = run_init(Switch::kOn);
  // The C++ line is matched as any digits, since it moves with edits to that source; the Python
  // line stays 7.
  EXPECT_TRUE(std::regex_match(shown.module_entry().function,
                               std::regex(R"(init corvane \(merge/body\.cc:[0-9]+\))")))
      << shown.module_entry().function;
  EXPECT_EQ(shown.module_entry().line, 7);

  // 0 is false without being the False object, so this covers truth value and not identity.
  exec("sys.modules['_corvane_runtime'].cline_in_traceback = 0\n");
  EXPECT_EQ(run_init(Switch::kOn).module_entry().function, "init corvane");
  exec("sys.modules['_corvane_runtime'].cline_in_traceback = False\n");
}

// Creation fails here with no exception of its own, and the import must still end in one: an
// ImportError whose message is "init corvane", with no module line.
TEST_F(InitTest, ModuleCreationFailingSilentlyGivesImportError) {
  fail_module_creation(true);
  InitOutcome outcome = run_init(Switch::kOff);
  fail_module_creation(false);
  EXPECT_EQ(outcome.exception, "ImportError");
  EXPECT_EQ(outcome.message, "init corvane");
  EXPECT_EQ(outcome.module_entry().line, -1);
}

}  // namespace
}  // namespace corvane::testing
