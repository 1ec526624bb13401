// The Debian package: built with cpack from this build, unpacked into a temporary root with
// dpkg -x, its layout checked, and the installed program started headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/PcscdFixture.h"
#include "support/TestHome.h"

namespace fs = std::filesystem;

namespace {

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
    testsupport::ChildProcess p;
    if (!p.Start(argv, log)) return -1;
    testsupport::WaitUntil([&] { return !p.Running(); }, std::chrono::seconds(240));
    if (p.Running()) {
        p.Kill();
        return -2;
    }
    return p.ExitStatus();
}

TEST(Package, BuildsUnpacksAndTheInstalledProgramStarts) {
    const std::string work = testsupport::PrivateHomeFolder() + "/package";
    fs::create_directories(work);
    const std::string log = work + "/log.txt";
    ASSERT_EQ(RunTool({"cpack", "-G", "DEB", "--config", KEYVIO_BUILD_DIR "/CPackConfig.cmake",
                       "-B", work},
                      log),
              0)
        << testsupport::ReadFile(log);
    std::string deb;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << testsupport::ReadFile(log);

    const std::string root = work + "/root";
    ASSERT_EQ(RunTool({"dpkg-deb", "-x", deb, root}, log), 0) << testsupport::ReadFile(log);
    const std::string lib = root + "/usr/lib/keyvio-utility/";
    for (const char* f : {"keyvio-utility", "relaunch", "browser-policies"}) {
        struct stat st {};
        ASSERT_EQ(::stat((lib + f).c_str(), &st), 0) << f;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << f;
    }
    EXPECT_FALSE(fs::exists(lib + "keyvio-sim")) << "the simulator is no part of the package";
    EXPECT_TRUE(fs::is_symlink(root + "/usr/bin/keyvio-utility"));
    EXPECT_TRUE(fs::exists(root + "/usr/bin/keyvio-utility"));  // the link resolves
    const std::string desktop =
        testsupport::ReadFile(root + "/usr/share/applications/keyvio-utility.desktop");
    EXPECT_NE(desktop.find("Exec=keyvio-utility"), std::string::npos);
    EXPECT_NE(desktop.find("Icon=keyvio-utility"), std::string::npos);
    for (const char* size : {"16x16", "48x48", "256x256"})
        EXPECT_GT(
            fs::file_size(root + "/usr/share/icons/hicolor/" + size + "/apps/keyvio-utility.png"),
            100u)
            << size;

    // The package's control data: pcscd recommended, dependencies worked out.
    ASSERT_EQ(RunTool({"dpkg-deb", "-f", deb, "Recommends", "Depends"}, work + "/control.txt"), 0);
    const std::string control = testsupport::ReadFile(work + "/control.txt");
    EXPECT_NE(control.find("Recommends: pcscd"), std::string::npos) << control;
    EXPECT_NE(control.find("libqt6widgets6"), std::string::npos) << control;

    // The browser policies allowing the built-in servers' page to reach the program, shipped
    // under /usr/share; the maintainer scripts put them in place (package_lifecycle.sh).
    const std::string policy =
        testsupport::ReadFile(root + "/usr/share/keyvio-utility/chromium/keyvio-utility.json");
    for (const char* part :
         {"\"LoopbackNetworkAllowedForUrls\"", "\"LocalNetworkAccessAllowedForUrls\"",
          "\"https://cards.keyvio.example\"", "\"https://cards3.keyvio.example\""})
        EXPECT_NE(policy.find(part), std::string::npos) << part << "\n" << policy;
    const std::string firefox = root + "/usr/share/keyvio-utility/firefox/policies.json";
    EXPECT_NE(testsupport::ReadFile(firefox).find("\"SkipDomains\""), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/etc")) << "nothing shipped in /etc";
    const std::string controlDir = work + "/control";
    ASSERT_EQ(RunTool({"dpkg-deb", "-e", deb, controlDir}, log), 0) << testsupport::ReadFile(log);
    EXPECT_FALSE(fs::exists(controlDir + "/conffiles"));
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
        EXPECT_TRUE(fs::exists(controlDir + "/" + script)) << script;

    // The installed program starts without a window and reports its version.
    const std::string out = work + "/version.txt";
    EXPECT_EQ(RunTool({lib + "keyvio-utility", "--version"}, out), 0);
    EXPECT_EQ(testsupport::ReadFile(out), "keyvio-utility " KEYVIO_VERSION "\n");

    // lintian, where installed, finds nothing at all, pedantic and experimental tags included
    // (hardening among them); what it may not see is explained in the package's overrides.
    if (KEYVIO_LINT_PACKAGE && !testsupport::ReadFile("/usr/bin/lintian").empty()) {
        const std::string lint = work + "/lintian.txt";
        RunTool({"lintian", "--pedantic", "-I", "-E", "--tag-display-limit", "0", deb}, lint);
        std::string tags;
        std::istringstream lines(testsupport::ReadFile(lint));
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 2 && line[1] == ':' &&
                std::string("EWIPX").find(line[0]) != std::string::npos)
                tags += line + "\n";
        EXPECT_EQ(tags, "") << testsupport::ReadFile(lint);
    }
}

}  // namespace
