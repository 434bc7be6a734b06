#include "UpdaterTestSupport.h"
#include "updater/InstallTransaction.h"

#include <gtest/gtest.h>

using namespace updater;
using test::PackageFile;

namespace {

struct InstallTest : ::testing::Test
{
    test::TempDir dir;
    std::filesystem::path zip = dir / "release.zip";
    std::filesystem::path target = dir / "app";

    const std::vector<PackageFile> v1 = {
        {"Quorvanta", "app v1", 0100755},
        {"core.dll", "core v1"},
        {"old/plugin.dll", "dropped in v2"},
        {"data/models/a.onnx", "model v1"},
    };
    const std::vector<PackageFile> v2 = {
        {"Quorvanta", "app v2", 0100755},   {"core.dll", "core v2"},
        {"data/models/a.onnx", "model v2"}, {"data/models/b.onnx", "new in v2"},
        {"updater", "updater v2", 0100755},
    };

    void SetUp() override
    {
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
    }
};

} // namespace

TEST_F(InstallTest, ReplacesFilesCopiesManifestAndPrunesDroppedOnes)
{
    const std::string manifest = test::manifestFor(v2);
    test::writePackage(zip, v2, manifest);
    test::writeFile(target / "old/user-note.txt", "not ours");
    std::filesystem::create_directories(target / "gone/empty");
    test::writeFile(target / "gone/empty/x", "x");
    // A dropped file in a folder of its own: its folders go with it.
    std::vector<PackageFile> withGone = v1;
    withGone.push_back({"gone/empty/x", "x"});
    test::installTree(target, withGone, test::manifestFor(withGone, "1.0"));

    const InstallResult result = installFromZip(zip, target, {});
    ASSERT_TRUE(result.ok) << result.error;
    auto expected = std::map<std::string, std::string>{{"manifest.json", manifest},
                                                       {"old/user-note.txt", "not ours"}};
    for (const PackageFile &file : v2)
        expected[file.path] = file.data;
    EXPECT_EQ(test::snapshot(target), expected);
    EXPECT_FALSE(std::filesystem::exists(target / "gone"));
    EXPECT_TRUE(std::filesystem::exists(target / "old")); // still holds a file
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(InstallTest, PackageAndManifestMustAgreeBeforeAnythingMoves)
{
    const auto before = test::snapshot(target);
    const std::vector<PackageFile> files = {{"a.dll", "a"}, {"b.dll", "b"}};
    struct Case
    {
        std::string label;
        std::vector<test::ZipItem> items;
        std::string error;
    };
    const std::string manifestAB = test::manifestFor(files);
    const std::string manifestA = test::manifestFor({files[0]});
    const std::vector<Case> cases = {
        {"missing",
         {{"manifest.json", manifestAB}, {"a.dll", "a"}},
         "manifest entry missing from zip: b.dll"},
        {"unlisted",
         {{"manifest.json", manifestA}, {"a.dll", "a"}, {"b.dll", "b"}},
         "refusing zip entry not present in manifest.json: b.dll"},
        {"duplicate",
         {{"manifest.json", manifestAB}, {"a.dll", "a"}, {"A.DLL", "a"}, {"b.dll", "b"}},
         "duplicate entry in zip: A.DLL"},
        {"case",
         {{"manifest.json", manifestAB}, {"A.dll", "a"}, {"b.dll", "b"}},
         "zip entry spelled differently from manifest.json: A.dll"},
        {"nested manifest",
         {{"manifest.json", manifestAB},
          {"a.dll", "a"},
          {"b.dll", "b"},
          {"sub/manifest.json", "{}"}},
         "rejected nested manifest.json in zip: sub/manifest.json"},
        {"no manifest", {{"a.dll", "a"}}, "manifest.json not found in zip"},
        {"bad manifest",
         {{"manifest.json", "{"}},
         "invalid manifest.json: expected '\"' at offset 1"},
    };
    for (const Case &c : cases) {
        test::writeZip(zip, c.items);
        const InstallResult result = installFromZip(zip, target, {});
        EXPECT_FALSE(result.ok) << c.label;
        EXPECT_EQ(result.error, c.error) << c.label;
        EXPECT_EQ(test::snapshot(target), before) << c.label;
    }
}

TEST_F(InstallTest, ExactDuplicateNamesAreRefused)
{
    const std::vector<PackageFile> files = {{"dup1.dll", "a"}};
    test::writeZip(
        zip, {{"manifest.json", test::manifestFor(files)}, {"dup1.dll", "a"}, {"dup2.dll", "a"}});
    std::string bytes = test::readFile(zip);
    for (size_t at = bytes.find("dup2.dll"); at != std::string::npos; at = bytes.find("dup2.dll"))
        bytes.replace(at, 8, "dup1.dll");
    test::writeFile(zip, bytes);
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "duplicate entry in zip: dup1.dll");
}

TEST_F(InstallTest, DigestMismatchMidwayRestoresTheOldVersionWhole)
{
    const auto before = test::snapshot(target);
    std::vector<PackageFile> listed = v2;
    listed[2].data = "what the manifest promised"; // data/models/a.onnx, third of five
    test::writePackage(zip, v2, test::manifestFor(listed));
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "sha256 mismatch for data/models/a.onnx");
    EXPECT_EQ(test::snapshot(target), before);
    EXPECT_FALSE(std::filesystem::exists(target / "data/models/b.onnx"));
}

TEST_F(InstallTest, BackupFailureMovesEarlierBackupsBack)
{
    const auto before = test::snapshot(target);
    // A folder where the backup of core.dll must go cannot be cleared away.
    test::writeFile(target / "core.dll.quorvanta-bak/blocker", "x");
    auto expected = before;
    expected["core.dll.quorvanta-bak/blocker"] = "x";
    test::writePackage(zip, v2, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("cannot remove stale backup for core.dll (errno ", 0), 0u)
        << result.error;
    EXPECT_EQ(test::snapshot(target), expected);
}

TEST_F(InstallTest, CaseOnlyRenameReplacesTheOldSpelling)
{
    std::vector<PackageFile> renamed = v2;
    renamed[1].path = "Core.dll";
    test::writePackage(zip, renamed, test::manifestFor(renamed));
    ASSERT_TRUE(installFromZip(zip, target, {}).ok);
    EXPECT_FALSE(std::filesystem::exists(target / "core.dll"));
    EXPECT_EQ(test::readFile(target / "Core.dll"), "core v2");
}

TEST_F(InstallTest, CaseOnlyRenameRollsBackToTheOldSpelling)
{
    const auto before = test::snapshot(target);
    std::vector<PackageFile> renamed = v2;
    renamed[1].path = "Core.dll";
    std::vector<PackageFile> listed = renamed;
    listed.back().data = "not what is in the zip"; // fails after Core.dll was written
    test::writePackage(zip, renamed, test::manifestFor(listed));
    EXPECT_FALSE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::snapshot(target), before);
}

TEST_F(InstallTest, UnreadablePreviousManifestOnlySkipsPruning)
{
    test::writeFile(target / "manifest.json", "not json");
    test::writePackage(zip, v2, test::manifestFor(v2));
    ASSERT_TRUE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::readFile(target / "old/plugin.dll"), "dropped in v2");
    EXPECT_EQ(test::readFile(target / "core.dll"), "core v2");
}

TEST_F(InstallTest, SkipListedUpdaterIsLeftAlone)
{
    test::writeFile(target / "updater", "running updater");
    std::vector<PackageFile> withoutUpdaterInZip(v2.begin(), v2.end() - 1);
    // The manifest lists the updater; the zip need not carry it when it is skipped.
    test::writePackage(zip, withoutUpdaterInZip, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {"updater"});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(target / "updater"), "running updater");
    EXPECT_FALSE(std::filesystem::exists(target / "updater.quorvanta-bak"));
}

TEST_F(InstallTest, FirstInstallIntoAnEmptyFolder)
{
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    test::writePackage(zip, v2, test::manifestFor(v2));
    ASSERT_TRUE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::readFile(target / "manifest.json"), test::manifestFor(v2));
    EXPECT_EQ(std::filesystem::status(target / "Quorvanta").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
}
