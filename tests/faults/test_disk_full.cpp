// A full disk while the program writes its files: a small tmpfs mounted for the test (needs
// root; skipped otherwise) holds the settings folder or the update's temporary folder, and is
// filled up before the write.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "messages/MessageQueue.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "update/UpdateInstall.h"
#include "support/UpdateTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace keyvio;
using updatetest::ReadFile;

// A tmpfs of `bytes` mounted on `folder` (created when missing) for the life of the object.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, std::size_t bytes) : folder_(folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes a filler file until the disk is full, then frees `room` bytes of it.
    void FillLeaving(std::size_t room) {
        const std::string filler = folder_ + "/.filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        const auto size = fs::file_size(filler);
        fs::resize_file(filler, size > room ? size - room : 0);
    }
    void FreeFiller() {
        std::error_code ec;
        fs::remove(folder_ + "/.filler", ec);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder_))
            if (e.path().filename() != ".filler") out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

std::vector<TErrorInfo> TakeErrors() {
    std::vector<TErrorInfo> out;
    for (auto& m : GlobalMessageQueue().takeAll())
        if (auto* e = std::get_if<TErrorInfo>(&m)) out.push_back(*e);
    return out;
}

TEST(DiskFull, SettingsSaveThatDoesNotFitLeavesTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string folder = SettingsFolder();
    SmallDisk disk(folder, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    GlobalMessageQueue().clear();

    // The file as it stands, with keys of the user's that the program does not know.
    std::string original = "[Settings]\nServerURL=https://cards.example/lbs\n";
    for (int i = 0; i < 20; ++i) original += "Unknown" + std::to_string(i) + "=keep me\n";
    { std::ofstream(SettingsFileName(), std::ios::binary) << original; }
    ProgramSettings s;
    ASSERT_TRUE(LoadSettingsFile(s, true, false));
    s.setFailOverServers(
        std::vector<std::string>(200, "https://a-long-fail-over-server.example/lbs"));

    disk.FillLeaving(1024);  // room for less than the new file
    EXPECT_FALSE(SaveSettingsFile(s));
    EXPECT_EQ(ReadFile(SettingsFileName()), original);
    EXPECT_EQ(disk.Names(), std::vector<std::string>{"CardUtility.ini"})
        << "a partial file was left beside the settings";
    const auto errors = TakeErrors();
    ASSERT_FALSE(errors.empty()) << "the failed save was reported as a success";
    // What was saved before is still what loads.
    ProgramSettings again;
    ASSERT_TRUE(LoadSettingsFile(again, true, false));
    EXPECT_EQ(again.serverURL(), "https://cards.example/lbs");

    // With room again the same save goes through and keeps the unknown keys.
    disk.FreeFiller();
    EXPECT_TRUE(SaveSettingsFile(s));
    const std::string text = ReadFile(SettingsFileName());
    EXPECT_NE(text.find("FailOverServer199=https://a-long-fail-over-server.example/lbs"),
              std::string::npos);
    EXPECT_NE(text.find("Unknown19=keep me"), std::string::npos);
    GlobalMessageQueue().clear();
}

// The update is downloaded whole, then stored or unpacked into a temporary folder on a disk
// that has no room for it: the download fails with the reason posted, nothing half-written
// stays behind, and nothing is handed to the installer.
TEST(DiskFull, UpdateThatDoesNotFitIsNotKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    updatetest::TempFolder tmp;
    SmallDisk disk(tmp / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    // Random bytes do not compress: the unpacked entry is as large as the stored archive.
    std::string big(160 * 1024, '\0');
    unsigned state = 12345;
    for (char& c : big) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    const std::string zip = updatetest::MakeZip({{"App/", ""}, {"App/keyvio-utility", big}});
    updatetest::WriteFile(tmp / "u.zip", zip);
    updatetest::WriteFile(tmp / "u.bin", big);
    updatetest::UpdateSite site;
    ASSERT_TRUE(site.Start({{"update",
                             {{"files",
                               {{"/u/App.zip", {{"file", tmp / "u.zip"}}},
                                {"/u/App.bin", {{"file", tmp / "u.bin"}}}}}}}}))
        << site.LogText();

    const struct {
        const char* path;
        std::size_t size;
    } cases[] = {{"/u/App.zip", zip.size()}, {"/u/App.bin", big.size()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        GlobalMessageQueue().clear();
        std::string filepath;
        GetUpdateOptions options;
        options.temporaryDirectory = tmp / "disk";
        EXPECT_FALSE(GetUpdate(site.Origin() + c.path, "App", static_cast<int32_t>(c.size),
                               filepath, options));
        EXPECT_FALSE(TakeErrors().empty()) << "the failed write was not reported";
        EXPECT_TRUE(disk.Names().empty()) << testing::PrintToString(disk.Names());
    }
    GlobalMessageQueue().clear();
}

}  // namespace
