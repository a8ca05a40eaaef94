// Module initialisation: what an import leaves, the version check, the
// imports, the gate and the failure report.
#include <gtest/gtest.h>

#include <regex>

#include "host/strings.h"
#include "tests/support/embedded.h"
#include "tests/support/files.h"
#include "tests/support/interpose.h"
#include "tests/support/interpreter.h"

namespace corvane::testing {
namespace {

class InitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fake_version(nullptr);
    fail_module_creation(false);
    exec("import warnings\n"
         "warnings.resetwarnings()\n"
         "if '_real_import' in globals(): _builtins.__import__ = _real_import\n");
  }
};

// What the interpreter itself puts in a module it creates and imports.
const std::vector<std::string> kHostAttributes = {"__doc__", "__file__", "__loader__",
                                                  "__name__", "__package__", "__spec__"};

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
  set_argv({"prog", (dir / "a").string(), (dir / "a").string(), (dir / "out").string()});

  InitOutcome outcome = run_init(Switch::kOff);

  ASSERT_FALSE(outcome.failed) << outcome.exception << ": " << outcome.message;
  EXPECT_EQ(outcome.printed, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(own_attributes(),
            (std::vector<std::string>{"ET", "__builtins__", "__test__", "os", "shutil", "sys"}));
  EXPECT_EQ(eval_string("sys.modules['corvane'].__name__"), "corvane");
  EXPECT_EQ(eval_string("sys.modules['corvane'].__builtins__ is _builtins"), "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].ET is __import__('xml.etree.ElementTree', fromlist=['*'])"), "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].__test__ == {}"), "True");
}

TEST_F(InitTest, IsMainSwitchNamesTheModuleMainAndRunsTheMerge) {
  set_argv({"prog"});
  InitOutcome outcome = run_init(Switch::kOn);
  EXPECT_EQ(text_of(module_attribute("__name__").get()), "__main__");
  EXPECT_EQ(outcome.exception, "IndexError");  // the run reached sys.argv[1]
  EXPECT_EQ(outcome.module_entry().line, 7);
}

// The version the module is built for, "2.7" or "3.11".
const std::string kBuiltFor = std::to_string(PY_MAJOR_VERSION) + "." +
                              std::to_string(PY_MINOR_VERSION);

TEST_F(InitTest, VersionMismatchWarnsWithTheRunningVersion) {
  struct Case {
    std::string version;
    bool warns;
    std::string shown;  // the running version the warning names
  };
  // 2.7 compares the first three characters; 3 major and minor in full.
  std::vector<Case> cases =
      kPython3 ? std::vector<Case>{{kBuiltFor + ".2 (main)", false, ""},
                                   {kBuiltFor, false, ""},
                                   {"3.8.18 (old)", true, "3.8"},
                                   {kBuiltFor + "0.1", true, kBuiltFor + "0"},
                                   {"2.7.18", true, "2.7"},
                                   {"3", true, "3"}}
               : std::vector<Case>{{"2.7.18 (default)", false, ""},
                                   {"2.7", false, ""},
                                   {"2.6.9 (old)", true, "2.6"},
                                   {"3.7", true, "3.7"},
                                   {"2", true, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    exec("import warnings\n"
         "_catcher = warnings.catch_warnings(record=True)\n"
         "_warned = _catcher.__enter__()\n"
         "warnings.simplefilter('always')\n");
    fake_version(c.version.c_str());
    InitOutcome outcome = run_init(Switch::kOff);
    fake_version(nullptr);
    exec("_catcher.__exit__(None, None, None)\n");
    EXPECT_FALSE(outcome.failed) << outcome.message;
    if (c.warns) {
      ASSERT_EQ(eval_string("len(_warned)"), "1");
      EXPECT_EQ(eval_string("_warned[0].category.__name__"), "RuntimeWarning");
      EXPECT_EQ(eval_string("_warned[0].message"),
                "compiletime version " + kBuiltFor +
                    " of module 'corvane' does not match runtime version " + c.shown);
    } else {
      EXPECT_EQ(eval_string("len(_warned)"), "0");
    }
  }
}

TEST_F(InitTest, VersionWarningAsErrorStopsBeforeTheModuleExists) {
  exec("import warnings\nwarnings.simplefilter('error')\n");
  fake_version(kPython3 ? "3.8.18" : "2.6.9");
  InitOutcome outcome = run_init(Switch::kOff);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.exception, "RuntimeWarning");
  EXPECT_EQ(outcome.message, "compiletime version " + kBuiltFor +
                                 " of module 'corvane' does not match runtime version " +
                                 (kPython3 ? "3.8" : "2.6"));
  EXPECT_EQ(outcome.module_entry().line, -1);
  EXPECT_EQ(eval_string("'corvane' in sys.modules"), "False");
}

TEST_F(InitTest, ImportsGoThroughTheBuiltinImportInstalledAtTheTime) {
  exec("_real_import = _builtins.__import__\n"
       "_imports = []\n"
       "def _recording_import(*args):\n"
       "    if len(args) > 1 and args[1].get('__name__') == 'corvane': _imports.append(args)\n"
       "    return _real_import(*args)\n"
       "_builtins.__import__ = _recording_import\n");
  InitOutcome outcome = run_init(Switch::kOff);
  exec("_builtins.__import__ = _real_import\n");
  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(eval_string("[a[0] for a in _imports]"),
            "['sys', 'os', 'xml.etree.ElementTree', 'shutil']");
  EXPECT_EQ(eval_string("[a[3] for a in _imports]"), "[[], [], ['*'], []]");
  // 2.7's import statement tries the caller's package first; 3's is absolute.
  EXPECT_EQ(eval_string("sorted(set(a[4] for a in _imports))"), kPython3 ? "[0]" : "[-1]");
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
    exec("_real_import = _builtins.__import__\n"
         "def _refusing_import(name, *rest):\n"
         "    if name == _refused and rest[0].get('__name__') == 'corvane':\n"
         "        raise ImportError('refused ' + name)\n"
         "    return _real_import(name, *rest)\n"
         "_builtins.__import__ = _refusing_import\n");
    InitOutcome outcome = run_init(Switch::kOff);
    exec("_builtins.__import__ = _real_import\n");
    EXPECT_EQ(outcome.exception, "ImportError");
    EXPECT_EQ(outcome.message, std::string("refused ") + c.module);
    ASSERT_FALSE(outcome.traceback.empty());
    EXPECT_EQ(outcome.traceback.front().file, "<corvane>/");  // listed first
    EXPECT_EQ(outcome.traceback.front().line, c.line);
    EXPECT_EQ(outcome.traceback.front().function, "init corvane");
  }
}

TEST_F(InitTest, GateComparisonThatRaisesFailsLineSix) {
  // 2.7's module creation takes the module of that name from sys.modules,
  // so a stand-in there brings its own __name__; 3's always makes a new one.
  if (kPython3) GTEST_SKIP() << "no way in for a stand-in module on 3";
  exec("import types, sys\n"
       "class _Unequal(object):\n"
       "    def __eq__(self, other): raise TypeError('no comparison')\n"
       "_stand_in = types.ModuleType('corvane')\n"
       "_stand_in.__name__ = _Unequal()\n"
       "sys.modules['corvane'] = _stand_in\n");
  InitOutcome outcome = run_init(Switch::kOff, /*fresh_module=*/false);
  EXPECT_EQ(outcome.exception, "TypeError");
  EXPECT_EQ(outcome.module_entry().line, 6);
}

TEST_F(InitTest, LineSuffixFollowsClineInTraceback) {
  set_argv({"prog"});
  exec("import sys\n"
       "_runtime = sys.modules.get('_corvane_runtime')\n"
       "if _runtime is not None and hasattr(_runtime, 'cline_in_traceback'):\n"
       "    del _runtime.cline_in_traceback\n");

  InitOutcome absent = run_init(Switch::kOn);
  EXPECT_EQ(absent.module_entry().function, "init corvane");
  EXPECT_EQ(eval_string("sys.modules['_corvane_runtime'].cline_in_traceback is False"), "True");

  exec("sys.modules['_corvane_runtime'].cline_in_traceback = True\n");
  InitOutcome shown = run_init(Switch::kOn);
  EXPECT_TRUE(std::regex_match(shown.module_entry().function,
                               std::regex(R"(init corvane \(merge/body\.cc:[0-9]+\))")))
      << shown.module_entry().function;
  EXPECT_EQ(shown.module_entry().line, 7);

  exec("sys.modules['_corvane_runtime'].cline_in_traceback = 0\n");
  EXPECT_EQ(run_init(Switch::kOn).module_entry().function, "init corvane");
  exec("sys.modules['_corvane_runtime'].cline_in_traceback = False\n");
}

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
