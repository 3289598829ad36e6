#include "zorvik/tools/policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/task_context.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

struct RiskCase {
  std::string command;
  std::string_view risk;
};

void expect_risks(const std::vector<RiskCase>& cases) {
  for (const RiskCase& row : cases) {
    SCOPED_TRACE("command: [" + row.command + "]");
    EXPECT_EQ(PolicyEngine::command_risk(row.command), row.risk);
  }
}

TEST(CommandRiskTest, ReadOnlyCommandsOfTheListAreSafe) {
  expect_risks({
      {"git status", "safe"},
      {"GIT STATUS", "safe"},
      {"  git status", "safe"},
      {"git status --short", "safe"},
      {"git status  ", "safe"},
      {"dir", "safe"},
      {"dir /s", "safe"},
      {"rg", "safe"},
      {"rg -n x", "safe"},
      {"rg --files", "safe"},
      {"rg -e z src", "safe"},
      {"rg -A2 TODO", "safe"},
      {"wmic logicaldisk get size", "safe"},
      {"whoami", "safe"},
      {"git log --oneline -5", "safe"},
      {"git diff --stat", "safe"},
      {"git diff -- --output=x", "safe"},
      {"git branch", "safe"},
      {"git branch -a", "safe"},
      {"git branch --list 'feat*'", "safe"},
      {"git branch -vv", "safe"},
      {"git branch --contains abc123", "safe"},
      {"Get-ChildItem C:\\Users", "safe"},
      {"get-item .\\README.md", "safe"},
      {"ipconfig /all", "safe"},
      {"python --version", "safe"},
  });
}

TEST(CommandRiskTest, ChainedPipedRedirectedOrUnlistedLinesNeedConfirmation) {
  expect_risks({
      {"git status | findstr x", "confirm"},
      {"dir&whoami", "confirm"},
      {"whoami\n", "confirm"},
      {"whoami\r", "confirm"},
      {"git status\nmkdir x", "confirm"},
      {"dir > out.txt", "confirm"},
      {"dir < in.txt", "confirm"},
      {"direct", "confirm"},
      {"wmic process list", "confirm"},
      {"mkdir x", "confirm"},
      {"set PATH", "confirm"},
      {"type .env.example", "confirm"},
      {"git  status", "confirm"},
      {"git\tstatus", "confirm"},
      {"", "confirm"},
      {"   ", "confirm"},
      {"\"git status\"", "confirm"},
      {"ابحث عن الملفات", "confirm"},
      // An Arabic letter is a word character: no word "del" stands here.
      {"echo حذفdel", "confirm"},
      // Look-alikes that a shell or a code page conversion folds into the
      // chaining characters.
      {"dir\uff06whoami", "confirm"},
      {"git status \uff5c findstr x", "confirm"},
      {"dir\uff1bwhoami", "confirm"},
      {"dir \uff1e out.txt", "confirm"},
      {"dir \uff1c in.txt", "confirm"},
      {"dir\ufe60whoami", "confirm"},
      {"dir\u037ewhoami", "confirm"},
      // Nested commands of the POSIX shell and of PowerShell.
      {"git log $(touch x)", "confirm"},
      {"git log `touch x`", "confirm"},
      {"Get-ChildItem (Start-Process calc)", "confirm"},
      // Variables that the shells expand into the arguments.
      {"git log $OPENAI_API_KEY", "confirm"},
      {"dir %USERPROFILE%", "confirm"},
      {"Get-Item $env:API_KEY", "confirm"},
  });
}

TEST(CommandRiskTest, DestructiveAndSecretRevealingLinesAreDenied) {
  expect_risks({
      {"git status & del x", "deny"},
      {"git log --format=%h", "deny"},
      {"echo del", "deny"},
      {"Remove-Item x", "deny"},
      {"reg  delete HKCU\\x", "deny"},
      {"sc delete svc", "deny"},
      // White space and word boundaries in their Unicode meaning.
      {"reg\u00a0delete HKCU\\x", "deny"},
      {"echo \u0645\u0631\u062d\u0628\u0627 del", "deny"},
      {"FORMAT C:", "deny"},
      {"type .env", "deny"},
      {"type 'C:\\x\\.env'", "deny"},
      {"cat .envrc", "deny"},
      {"cd C:\\Users\\me\\.ssh", "deny"},
      {"dir .ssh\\", "deny"},
      {"type id_rsa", "deny"},
      {"type credentials.json", "deny"},
      {"gci env:", "deny"},
      {"dir variable:", "deny"},
      {"Get-ChildItem ENV:", "deny"},
      {"set", "deny"},
      {"  set  ", "deny"},
      // The POSIX forms of the same kinds of command.
      {"rm -rf build", "deny"},
      {"shred secret.txt", "deny"},
      {"mkfs.ext4 /dev/sdb1", "deny"},
      {"dd if=/dev/zero of=/dev/sda", "deny"},
      {"chmod 777 x", "deny"},
      {"sudo chown root x", "deny"},
      {"systemctl disable ssh", "deny"},
      {"systemctl  mask ssh", "deny"},
      {"reboot", "deny"},
      {"grub-install /dev/sda", "deny"},
      {"env", "deny"},
      {"printenv", "deny"},
      {"printenv  \n", "deny"},
      // Environment reads through PowerShell's drives.
      {"Get-Item Env:OPENAI_API_KEY", "deny"},
      {"Get-ChildItem -Path env:", "deny"},
      {"get-item -LiteralPath 'Variable:\\x'", "deny"},
  });
}

TEST(CommandRiskTest, PosixListsDoNotCatchWordsThatMerelyContainThem) {
  expect_risks({
      {"git add x", "confirm"},
      {"systemctl status ssh", "confirm"},
      {"printenv HOME", "confirm"},
      {"env FOO=1 make", "confirm"},
      {"rg firmware", "safe"},
      {"rg add_user", "safe"},
  });
}

TEST(CommandRiskTest, OptionsThatWriteDeleteOrRunProgramsNeedConfirmation) {
  expect_risks({
      {"rg --pre ./x.sh foo", "confirm"},
      {"rg --pre=./x.sh foo", "confirm"},
      {"rg \"--pre\" ./x.sh foo", "confirm"},
      {"rg --p're' ./x.sh foo", "confirm"},
      {"rg -z secret", "confirm"},
      {"rg -inz secret", "confirm"},
      {"rg --search-zip secret", "confirm"},
      {"rg --hostname-bin ./x.sh foo", "confirm"},
      {"rg --files --pre ./x.sh", "confirm"},
      {"git branch -D main", "confirm"},
      {"git branch -d main", "confirm"},
      {"git branch --delete main", "confirm"},
      {"git branch --dele main", "confirm"},
      {"git branch --del main", "deny"},
      {"git branch -m old new", "confirm"},
      {"git branch -vD main", "confirm"},
      {"git branch --set-upstream-to=origin/main", "confirm"},
      {"git branch --edit-description", "confirm"},
      {"git branch newbranch", "confirm"},
      {"git log --output=FILE", "confirm"},
      {"git log --output FILE", "confirm"},
      {"git log --out=FILE", "confirm"},
      {"git diff --output=patch.diff", "confirm"},
      {"git diff --ext-diff", "confirm"},
      {"git log -p --textconv", "confirm"},
      {"ipconfig /release", "confirm"},
      {"ipconfig /FLUSHDNS", "confirm"},
      {"ipconfig -renew", "confirm"},
      {"wmic logicaldisk get size /output:c:\\x.txt", "confirm"},
  });
}

class PolicyPathTest : public ::testing::Test {
 protected:
  PolicyPathTest() {
    root_ = stdfs::canonical(dir_.path());
    stdfs::create_directories(root_ / "proj" / "src");
    stdfs::create_directories(root_ / "proj2");
    stdfs::create_directories(root_ / "outside");
    write(root_ / "proj" / "a.txt");
    write(root_ / "proj2" / "a.txt");
    write(root_ / "outside" / "secret.txt");
    settings_.policy.read_roots = {root_ / "proj"};
    settings_.policy.write_roots = {root_ / "proj" / "src"};
  }

  static void write(const stdfs::path& path) { std::ofstream(path) << "x"; }

  std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const PolicyError& error) {
      return error.what();
    }
    return "no refusal";
  }

  testing::TempDir dir_;
  stdfs::path root_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
};

TEST_F(PolicyPathTest, ReturnsTheResolvedPathInsideTheRoots) {
  const stdfs::path proj = root_ / "proj";
  EXPECT_EQ(policy_.assert_readable(proj), proj);
  EXPECT_EQ(policy_.assert_readable(proj / "src" / ".." / "a.txt"), proj / "a.txt");
  EXPECT_EQ(policy_.assert_readable(proj / "." / "missing" / ".." / "new.txt"), proj / "new.txt");
  EXPECT_EQ(policy_.assert_readable(proj / "not" / "yet" / "there.txt"), proj / "not" / "yet" / "there.txt");
  EXPECT_EQ(policy_.assert_readable(root_ / "proj" / ""), proj);
  EXPECT_EQ(policy_.assert_readable(root_.string() + "//proj///src/../a.txt"), proj / "a.txt");
  // "\\" is an ordinary character of a name here, not a way out of the root.
  EXPECT_EQ(policy_.assert_readable(proj / "..\\..\\outside"), proj / "..\\..\\outside");
  EXPECT_EQ(policy_.assert_writable(proj / "src" / "new.txt"), proj / "src" / "new.txt");
}

TEST_F(PolicyPathTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(root_ / "proj" / "src");
  EXPECT_EQ(policy_.assert_readable("../a.txt"), root_ / "proj" / "a.txt");
  EXPECT_EQ(policy_.assert_readable(""), root_ / "proj" / "src");
  EXPECT_FALSE(policy_.is_readable("../../outside/secret.txt"));
  stdfs::current_path(before);
}

TEST_F(PolicyPathTest, PathsOutsideTheRootsAreRefusedWithTheResolvedPath) {
  struct Case {
    stdfs::path path;
    stdfs::path resolved;
  };
  const Case cases[] = {
      {root_ / "proj2" / "a.txt", root_ / "proj2" / "a.txt"},
      {root_ / "proj" / ".." / "outside" / "secret.txt", root_ / "outside" / "secret.txt"},
      {root_ / "proj" / "src" / ".." / ".." / "proj2", root_ / "proj2"},
      {root_ / "PROJ" / "a.txt", root_ / "PROJ" / "a.txt"},
      {root_, root_},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(error_of([&] { policy_.assert_readable(row.path); }),
              "المسار خارج جذور القراءة المسموحة: " + row.resolved.string());
    EXPECT_FALSE(policy_.is_readable(row.path));
  }
  EXPECT_EQ(error_of([&] { policy_.assert_writable(root_ / "proj" / "a.txt"); }),
            "المسار خارج جذور الكتابة المسموحة: " + (root_ / "proj" / "a.txt").string());
}

// A flow confined to a write set (a team step) writes only inside it, on
// every thread it starts, and reads as before.
TEST_F(PolicyPathTest, AConfinedFlowWritesOnlyInsideItsWriteSet) {
  const stdfs::path src = root_ / "proj" / "src";
  stdfs::create_directories(src / "lib");
  stdfs::create_directory_symlink(src / "lib", src / "lib-link");
  const std::string refusal = "المسار خارج جذور الكتابة المسموحة: ";
  struct Case {
    const char* name;
    WriteSet write_set;
    stdfs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {"the listed file", {src / "a.c"}, src / "a.c", true},
      {"another file", {src / "a.c"}, src / "b.c", false},
      {"inside a listed folder", {src / "lib"}, src / "lib" / "x.c", true},
      {"through a link into a listed folder", {src / "lib"}, src / "lib-link" / "x.c", true},
      {"a name that merely starts alike", {src / "lib"}, src / "library.c", false},
      {"an empty set", {}, src / "a.c", false},
      {"a set outside the write roots", {root_ / "proj2"}, root_ / "proj2" / "a.txt", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    WriteSetScope scope(row.write_set);
    if (row.allowed) {
      EXPECT_NO_THROW(policy_.assert_writable(row.path));
    } else {
      EXPECT_EQ(error_of([&] { policy_.assert_writable(row.path); }),
                refusal + resolve_policy_path(row.path).string());
    }
    EXPECT_TRUE(policy_.is_readable(root_ / "proj" / "a.txt"));
  }
  {
    WriteSetScope scope(WriteSet{});
    std::string on_thread;
    start_thread([&] { on_thread = error_of([&] { policy_.assert_writable(src / "a.c"); }); }).join();
    EXPECT_EQ(on_thread, refusal + (src / "a.c").string());
  }
  // Outside any scope the write roots alone decide.
  EXPECT_NO_THROW(policy_.assert_writable(src / "b.c"));
}

TEST_F(PolicyPathTest, LinksAreFollowedBeforeTheRootsAreTested) {
  stdfs::create_directory_symlink(root_ / "outside", root_ / "proj" / "escape");
  stdfs::create_symlink(root_ / "outside" / "secret.txt", root_ / "proj" / "innocent.txt");
  stdfs::create_directory_symlink(root_ / "proj", root_ / "outside" / "into-proj");
  EXPECT_FALSE(policy_.is_readable(root_ / "proj" / "escape" / "secret.txt"));
  EXPECT_FALSE(policy_.is_readable(root_ / "proj" / "innocent.txt"));
  // A link into a root resolves to the real place and is allowed.
  EXPECT_EQ(policy_.assert_readable(root_ / "outside" / "into-proj" / "a.txt"), root_ / "proj" / "a.txt");
  // "..": after a link, the parent is the link target's parent.
  EXPECT_FALSE(policy_.is_readable(root_ / "proj" / "escape" / ".." / "proj2" / "a.txt"));
  EXPECT_EQ(error_of([&] { policy_.assert_readable(root_ / "proj" / "escape" / "new.txt"); }),
            "المسار خارج جذور القراءة المسموحة: " + (root_ / "outside" / "new.txt").string());
}

// A link reached after a missing folder and ".." is still followed: the
// walk goes one component at a time instead of folding the missing tail on
// paper.
TEST_F(PolicyPathTest, LinksReachedThroughMissingFoldersAndDotDotAreFollowed) {
  const stdfs::path root = root_ / "root";
  stdfs::create_directories(root / "proj");
  stdfs::create_directories(root_ / "outside" / "inner");
  stdfs::create_directories(root_ / "outside" / ".ssh");
  write(root_ / "outside" / ".ssh" / "config");
  stdfs::create_directory_symlink(root_ / "outside", root / "proj" / "escape");
  stdfs::create_directory_symlink(root_ / "outside", root / "link");
  stdfs::create_directory_symlink(root_ / "outside" / "inner", root / "in");
  stdfs::create_directory_symlink(root_ / "outside" / ".ssh", root / "proj" / "keys");
  Settings both;
  both.policy.read_roots = {root};
  both.policy.write_roots = {root};
  const PolicyEngine engine(both.policy);
  const std::string read_refusal = "المسار خارج جذور القراءة المسموحة: ";
  const std::string write_refusal = "المسار خارج جذور الكتابة المسموحة: ";
  struct Case {
    stdfs::path path;
    stdfs::path resolved;
  };
  const Case cases[] = {
      {root / "proj" / "escape" / "secret.txt", root_ / "outside" / "secret.txt"},
      {root / "proj" / "nothing" / ".." / "escape" / "secret.txt", root_ / "outside" / "secret.txt"},
      {root / "proj" / "a" / "b" / ".." / ".." / "escape" / "x", root_ / "outside" / "x"},
      {root / "a" / "b" / ".." / ".." / "link" / "x", root_ / "outside" / "x"},
      // "in" links to outside/inner, so its ".." is outside, not root.
      {root / "missing" / ".." / "in" / ".." / "out" / "x", root_ / "outside" / "out" / "x"},
      // A ".." after the link climbs from the link's target, not from proj.
      {root / "proj" / "nothing" / ".." / "escape" / ".." / "root" / "proj", root / "proj"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(resolve_policy_path(row.path), row.resolved);
    if (row.resolved == root / "proj") continue;  // back inside the root
    EXPECT_EQ(error_of([&] { engine.assert_readable(row.path); }), read_refusal + row.resolved.string());
    EXPECT_EQ(error_of([&] { engine.assert_writable(row.path); }), write_refusal + row.resolved.string());
  }
  // A linked .ssh folder is judged by its target, however it is reached.
  for (const stdfs::path& path : {root / "proj" / "keys" / "config",
                                  root / "proj" / "gone" / ".." / "keys" / "config"}) {
    SCOPED_TRACE(path.string());
    EXPECT_TRUE(PolicyEngine::is_sensitive_path(path));
  }
}

TEST_F(PolicyPathTest, SensitiveFilesAndFoldersAreRefusedInsideTheRoots) {
  struct Case {
    std::string relative;
    std::string message;
  };
  const Case cases[] = {
      {".git/config", "المسار حساس ومحظور افتراضياً"},
      {"sub/.SSH/known_hosts", "المسار حساس ومحظور افتراضياً"},
      {".gnupg", "المسار حساس ومحظور افتراضياً"},
      {"db.SQL", "الملف حساس ومحظور افتراضياً: db.SQL"},
      {"keys/server.Key", "الملف حساس ومحظور افتراضياً: server.Key"},
      {".env", "الملف حساس ومحظور افتراضياً: .env"},
      {"Credentials.json", "الملف حساس ومحظور افتراضياً: Credentials.json"},
      {"NTUSER.DAT", "الملف حساس ومحظور افتراضياً: NTUSER.DAT"},
      {"id_rsa", "الملف حساس ومحظور افتراضياً: id_rsa"},
      {"cert.tar.pem", "الملف حساس ومحظور افتراضياً: cert.tar.pem"},
      {".git/id_rsa", "الملف حساس ومحظور افتراضياً: id_rsa"},
      // FAT, exFAT and Windows open these under the name without the
      // trailing dots, spaces or default stream.
      {"secrets.json.", "الملف حساس ومحظور افتراضياً: secrets.json."},
      {".env ", "الملف حساس ومحظور افتراضياً: .env "},
      {"id_rsa::$DATA", "الملف حساس ومحظور افتراضياً: id_rsa::$DATA"},
      {"server.KEY. .", "الملف حساس ومحظور افتراضياً: server.KEY. ."},
      {".ssh./config", "المسار حساس ومحظور افتراضياً"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.relative);
    const stdfs::path path = root_ / "proj" / row.relative;
    EXPECT_EQ(error_of([&] { policy_.assert_readable(path); }), row.message);
    EXPECT_TRUE(PolicyEngine::is_sensitive_path(path));
  }
  for (const char* harmless : {".env.example", "notes.env", "key", ".pem", "gitignore", "my.git.txt", ".env.example.",
                               "id_rsa.pub", "x.key.txt"}) {
    SCOPED_TRACE(harmless);
    EXPECT_NO_THROW(policy_.assert_readable(root_ / "proj" / harmless));
    EXPECT_FALSE(PolicyEngine::is_sensitive_path(root_ / "proj" / harmless));
  }
}

TEST_F(PolicyPathTest, RootsAreTestedBeforeSensitivity) {
  EXPECT_EQ(error_of([&] { policy_.assert_readable(root_ / "outside" / ".env"); }),
            "المسار خارج جذور القراءة المسموحة: " + (root_ / "outside" / ".env").string());
}

TEST_F(PolicyPathTest, LinkToASecretIsJudgedByItsTarget) {
  stdfs::create_directories(root_ / "proj" / "vault");
  write(root_ / "proj" / "vault" / "server.key");
  stdfs::create_symlink(root_ / "proj" / "vault" / "server.key", root_ / "proj" / "notes.txt");
  EXPECT_EQ(error_of([&] { policy_.assert_readable(root_ / "proj" / "notes.txt"); }),
            "الملف حساس ومحظور افتراضياً: server.key");
}

TEST_F(PolicyPathTest, EmptyRootListsAllowNothing) {
  Settings empty;
  empty.policy.read_roots = {""};
  const PolicyEngine closed(empty.policy);
  for (const stdfs::path& path : {root_ / "proj" / "a.txt", stdfs::path("/"), root_}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(closed.is_readable(path));
    EXPECT_THROW(closed.assert_writable(path), PolicyError);
  }
}

TEST_F(PolicyPathTest, UnresolvablePathsAreNotReadableAndCountAsSensitive) {
  stdfs::create_symlink("loop-b", root_ / "proj" / "loop-a");
  stdfs::create_symlink("loop-a", root_ / "proj" / "loop-b");
  const stdfs::path looping = root_ / "proj" / "loop-a" / "x.txt";
  const stdfs::path too_long = root_ / "proj" / std::string(5000, 'n');
  const stdfs::path with_nul = root_ / "proj" / std::string("a\0b", 3);
  for (const stdfs::path& path : {looping, too_long, with_nul}) {
    SCOPED_TRACE(path.string().substr(0, 80));
    EXPECT_THROW(policy_.assert_readable(path), OsError);
    EXPECT_FALSE(policy_.is_readable(path));
    EXPECT_TRUE(PolicyEngine::is_sensitive_path(path));
    EXPECT_FALSE(PolicyEngine::within(path, settings_.policy.read_roots));
  }
  // An OS error from resolution is not a refusal of the policy.
  try {
    policy_.assert_readable(looping);
  } catch (const PolicyError&) {
    ADD_FAILURE() << "a link loop is an operating-system error, not a refusal";
  } catch (const OsError&) {
  }
}

TEST_F(PolicyPathTest, RefusalsAreCaughtAsPermissionAndOperatingSystemErrors) {
  try {
    policy_.assert_readable(root_ / "outside");
    FAIL() << "expected a refusal";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(error.type_name(), "PolicyError");
    EXPECT_NE(dynamic_cast<const PermissionDeniedError*>(&error), nullptr);
  }
}

TEST_F(PolicyPathTest, WithinComparesWholeComponents) {
  const std::vector<stdfs::path> roots = {root_ / "proj", root_ / "outside"};
  EXPECT_TRUE(PolicyEngine::within(root_ / "proj", roots));
  EXPECT_TRUE(PolicyEngine::within(root_ / "proj" / "deep" / "er", roots));
  EXPECT_TRUE(PolicyEngine::within(root_ / "outside" / "secret.txt", roots));
  EXPECT_FALSE(PolicyEngine::within(root_ / "proj2" / "a.txt", roots));
  EXPECT_FALSE(PolicyEngine::within(root_, roots));
  EXPECT_FALSE(PolicyEngine::within(root_ / "proj", {}));
  EXPECT_TRUE(PolicyEngine::within(root_ / "proj", {stdfs::path("/")}));
}

}  // namespace
}  // namespace zorvik
