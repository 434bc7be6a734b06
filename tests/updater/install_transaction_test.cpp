/*
 * Runs installFromZip and recoverInterruptedInstall on real zips and folders and checks what is
 * left on disk. Each test starts from a fixture that lays out release 1.0, then builds a zip,
 * plants files or a journal, and makes the call. Failures in mid-install are provoked by making
 * the manifest from a changed copy of the file list, so that its digest no longer fits the bytes
 * in the zip. A roll-back is then judged by comparing snapshots of the install folder taken before
 * and after. Snapshots hold files, so leftover folders and journals are checked separately.
 */
#include "UpdaterTestSupport.h"
#include "updater/InstallTransaction.h"
#include "updater/package/InstallJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace updater;
using test::PackageFile;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's folder. `dir` must stay
// the first member: the initialisers of `zip` and `target` use it.
struct InstallTest : ::testing::Test
{
    test::TempDir dir;
    std::filesystem::path zip = dir / "release.zip";
    std::filesystem::path target = dir / "app";

    // old/plugin.dll is listed here and not in v2, which makes it the file that pruning has to
    // remove.
    const std::vector<PackageFile> v1 = {
        {"Quorvanta", "app v1", 0100755},
        {"core.dll", "core v1"},
        {"old/plugin.dll", "dropped in v2"},
        {"data/models/a.onnx", "model v1"},
    };
    // The order matters. Tests pick entries by position: [1] is core.dll, [2] is
    // data/models/a.onnx, and the last is the updater, which many tests spoil so that the install
    // fails late. Add new files with those uses in mind.
    const std::vector<PackageFile> v2 = {
        {"Quorvanta", "app v2", 0100755},   {"core.dll", "core v2"},
        {"data/models/a.onnx", "model v2"}, {"data/models/b.onnx", "new in v2"},
        {"updater", "updater v2", 0100755},
    };

    void SetUp() override
    {
        std::filesystem::create_directories(target);
        // The manifest laid down here is what a later install reads to learn which files belonged
        // to the old release.
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
    }
};

} // namespace

TEST_F(InstallTest, ReplacesFilesCopiesManifestAndPrunesDroppedOnes)
{
    const std::string manifest = test::manifestFor(v2);
    test::writePackage(zip, v2, manifest);
    // No manifest lists this file, so pruning old/plugin.dll must leave both it and the folder
    // `old` in place.
    test::writeFile(target / "old/user-note.txt", "not ours");
    std::filesystem::create_directories(target / "gone/empty");
    test::writeFile(target / "gone/empty/x", "x");
    // A dropped file in a folder of its own: its folders go with it.
    std::vector<PackageFile> withGone = v1;
    withGone.push_back({"gone/empty/x", "x"});
    // Laying the tree out again puts gone/empty/x into the installed manifest. Without that the
    // file would count as someone else's, and would stay along with its folders.
    test::installTree(target, withGone, test::manifestFor(withGone, "1.0"));

    const InstallResult result = installFromZip(zip, target, {});
    ASSERT_TRUE(result.ok) << result.error;
    // The manifest must arrive byte for byte as packaged. The map is compared whole, so a leftover
    // backup or journal file would fail the test as well.
    auto expected = std::map<std::string, std::string>{{"manifest.json", manifest},
                                                       {"old/user-note.txt", "not ours"}};
    for (const PackageFile &file : v2)
        expected[file.path] = file.data;
    EXPECT_EQ(test::snapshot(target), expected);
    EXPECT_FALSE(std::filesystem::exists(target / "gone"));
    EXPECT_TRUE(std::filesystem::exists(target / "old")); // still holds a file
    EXPECT_TRUE(std::filesystem::exists(target));
}

// Packages whose contents and manifest disagree, or that use a reserved name, are refused with the
// install folder unchanged.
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
    // Names are matched without regard to case, but must be spelled alike: A.DLL beside a.dll is a
    // duplicate, and A.dll alone for a listed a.dll is a wrong spelling. The backup and lock names
    // are in mixed case for the same reason, and are listed in the manifest with true digests, so
    // that the name itself is the ground for refusal. The bad manifest is the single byte "{", so
    // the parser misses its quote at offset 1.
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
        {"backup name",
         {{"manifest.json", test::manifestFor({files[0], {"a.dll.Quorvanta-Bak", "b"}})},
          {"a.dll", "a"},
          {"a.dll.Quorvanta-Bak", "b"}},
         "rejected backup file name in zip: a.dll.Quorvanta-Bak"},
        {"lock name",
         {{"manifest.json", test::manifestFor({files[0], {"Quorvanta-Install.lock", "b"}})},
          {"a.dll", "a"},
          {"Quorvanta-Install.lock", "b"}},
         "rejected install lock name in zip: Quorvanta-Install.lock"},
        {"no manifest", {{"a.dll", "a"}}, "manifest.json not found in zip"},
        {"bad manifest",
         {{"manifest.json", "{"}},
         "invalid manifest.json: expected '\"' at offset 1"},
    };
    // The cases share one install folder and one `before`, which works because a refused package
    // must change nothing. A case that does change the folder makes the later ones fail too.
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
    // The zip is first written with two different names of equal length, then patched into one
    // with the same name twice.
    test::writeZip(
        zip, {{"manifest.json", test::manifestFor(files)}, {"dup1.dll", "a"}, {"dup2.dll", "a"}});
    std::string bytes = test::readFile(zip);
    // A zip stores a name in the entry's local header and again in the central directory, so there
    // is more than one place to patch. Both names have 8 bytes, which keeps every offset and
    // length valid, and the checksum covers the data, not the name. The loop ends because the new
    // name does not contain the old one.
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
    // The zip keeps the bytes of v2 while the manifest describes this altered copy. The promised
    // text is also longer than "model v2", and such a short entry is reported as a digest
    // mismatch.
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
    // The blocking folder is expected to survive, so the snapshot differs from `before` by this
    // one file. An application file left under its backup name would show up here.
    auto expected = before;
    expected["core.dll.quorvanta-bak/blocker"] = "x";
    test::writePackage(zip, v2, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    // rfind with position 0 tests for a prefix. The rest of the message is left open because the
    // error number for a folder that is not empty differs between platforms.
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
    // This holds on a file system that tells upper and lower case apart, where an install that
    // missed the match would leave core.dll beside Core.dll.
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
    // The snapshot is keyed by exact path, so it catches a Core.dll left behind as well as a
    // core.dll that did not come back.
    EXPECT_EQ(test::snapshot(target), before);
}

// Without a readable old manifest there is no telling which files the old release owned, so
// old/plugin.dll stays, while the files of the new release are still replaced.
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
    // Drops the last entry of v2, the updater. Were it not on the skip list, this zip would be
    // refused for a manifest entry that is missing from it.
    std::vector<PackageFile> withoutUpdaterInZip(v2.begin(), v2.end() - 1);
    // The manifest lists the updater; the zip need not carry it when it is skipped.
    test::writePackage(zip, withoutUpdaterInZip, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {"updater"});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(target / "updater"), "running updater");
    // A skipped file is not even moved aside for the length of the install.
    EXPECT_FALSE(std::filesystem::exists(target / "updater.quorvanta-bak"));
}

TEST_F(InstallTest, FirstInstallIntoAnEmptyFolder)
{
    // Undoes the fixture's install, so there is neither an old manifest to prune by nor an old
    // file to back up.
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    test::writePackage(zip, v2, test::manifestFor(v2));
    ASSERT_TRUE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::readFile(target / "manifest.json"), test::manifestFor(v2));
    // The mode 0100755 given to the zip entry has to reach the disk, or the application could not
    // be started. The mask limits the check to the owner's execute bit.
    EXPECT_EQ(std::filesystem::status(target / "Quorvanta").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
}

TEST_F(InstallTest, FileThatBecameAFolderIsRestoredByTheRollBack)
{
    std::vector<PackageFile> withTools = v1;
    withTools.push_back({"tools", "a file in v1"});
    test::installTree(target, withTools, test::manifestFor(withTools, "1.0"));
    const auto before = test::snapshot(target);
    std::vector<PackageFile> folderInV2 = v2;
    // Put first so that it is written before the updater, still the last entry, fails. By then the
    // old file `tools` has had to give way to a folder, which the roll-back must take away before
    // the file can return.
    folderInV2.insert(folderInV2.begin(), {"tools/a.dll", "a folder in v2"});
    std::vector<PackageFile> listed = folderInV2;
    listed.back().data = "not what the zip holds"; // fails after tools/a.dll was written
    test::writePackage(zip, folderInV2, test::manifestFor(listed));
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "sha256 mismatch for updater");
    EXPECT_EQ(test::snapshot(target), before);
    EXPECT_TRUE(std::filesystem::is_regular_file(target / "tools"));
}

TEST_F(InstallTest, LinkToAFolderOutsideReceivesNothing)
{
    const std::filesystem::path outside = dir / "outside";
    std::filesystem::create_directories(outside);
    // data/models is a link two levels down; the package writes through it and drops a file there.
    std::filesystem::rename(target / "data/models", outside / "models");
    std::filesystem::create_directory_symlink(outside / "models", target / "data/models");
    const auto before = test::snapshot(target);
    // The outside folder gets its own snapshot, taken once the move is done, so that a write
    // through the link shows up there.
    const auto outsideBefore = test::snapshot(outside);
    test::writePackage(zip, v2, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "refusing to write through a link in the install folder: data/models");
    EXPECT_EQ(test::snapshot(outside), outsideBefore);
    EXPECT_EQ(test::snapshot(target), before);
    // The refusal must not leave a journal that would make the next start look for an install to
    // recover.
    EXPECT_FALSE(installWasInterrupted(target));
}

TEST_F(InstallTest, EntryLargerThanItsSignedSizeIsRefused)
{
    const auto before = test::snapshot(target);
    std::vector<PackageFile> listed = v2;
    const std::string zeros(300000, '\0');
    // The zip is written from this same list, so the digest is right and the declared size is the
    // one thing wrong.
    listed[1].data = zeros; // core.dll: the digest of what the zip holds, the size of 10 bytes
    std::string manifest = test::manifestFor(listed);
    const std::string declared = "\"size\": " + std::to_string(zeros.size());
    // Only core.dll has 300000 bytes, so the search finds its entry and no other. If the
    // manifest's spacing changed, find would return npos and replace would throw, rather than
    // leave the size unaltered.
    manifest.replace(manifest.find(declared), declared.size(), "\"size\": 10");
    test::writePackage(zip, listed, manifest);
    const InstallResult result = installFromZip(zip, target, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "zip entry larger than its size in manifest.json: core.dll");
    EXPECT_EQ(test::snapshot(target), before);
}

TEST_F(InstallTest, RollBackRemovesTheFoldersItCreated)
{
    const auto before = test::snapshot(target);
    std::vector<PackageFile> files = v2;
    // Needs two new folders, lang and lang/ru. Being first, it is written before the updater at
    // the end fails.
    files.insert(files.begin(), {"lang/ru/strings.qm", "new folder"});
    std::vector<PackageFile> listed = files;
    listed.back().data = "not what the zip holds";
    test::writePackage(zip, files, test::manifestFor(listed));
    EXPECT_FALSE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::snapshot(target), before);
    // A snapshot lists files and would not notice an empty folder left behind.
    EXPECT_FALSE(std::filesystem::exists(target / "lang"));
    EXPECT_FALSE(installWasInterrupted(target));
}

// Three installs in a row on the same folder: one refused, one rolled back, one successful. The
// last also shows that the folder is fit for an install after a roll-back.
TEST_F(InstallTest, FolderWhereTheNewReleasePutsAFile)
{
    // v1 had tools/a.dll; the package now ships a file named tools.
    std::vector<PackageFile> withTools = v1;
    withTools.push_back({"tools/a.dll", "tool v1"});
    test::installTree(target, withTools, test::manifestFor(withTools, "1.0"));
    std::vector<PackageFile> fileInV2 = v2;
    fileInV2.push_back({"tools", "a file in v2"});
    const std::string manifest = test::manifestFor(fileInV2);
    test::writePackage(zip, fileInV2, manifest);

    // A file of someone else's in that folder stops the install before anything moves.
    test::writeFile(target / "tools/notes.txt", "not ours");
    const auto before = test::snapshot(target);
    InstallResult result = installFromZip(zip, target, {});
    EXPECT_EQ(result.error, "cannot back up tools (a folder of other files stands in its place)");
    EXPECT_EQ(test::snapshot(target), before);

    // Holding only files of the old release, it goes aside, comes back on a roll-back...
    std::filesystem::remove(target / "tools/notes.txt");
    // Taken anew because the note is gone; `before` still holds it.
    const auto oldRelease = test::snapshot(target);
    std::vector<PackageFile> listed = fileInV2;
    // `tools` was appended last, so the entry that fails is the very file that takes the folder's
    // place.
    listed.back().data = "not what the zip holds";
    test::writePackage(zip, fileInV2, test::manifestFor(listed));
    EXPECT_FALSE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::snapshot(target), oldRelease);

    // ...and leaves nothing behind once the install succeeds.
    test::writePackage(zip, fileInV2, manifest);
    result = installFromZip(zip, target, {});
    ASSERT_TRUE(result.ok) << result.error;
    auto expected = std::map<std::string, std::string>{{"manifest.json", manifest}};
    for (const PackageFile &file : fileInV2)
        expected[file.path] = file.data;
    EXPECT_EQ(test::snapshot(target), expected);
    EXPECT_FALSE(std::filesystem::exists(target / "tools.quorvanta-bak"));
}

TEST_F(InstallTest, StaleBackupOfAMissingFileIsRestoredNotDeleted)
{
    // Left by an updater without a journal that was killed after moving core.dll aside.
    std::filesystem::rename(target / "core.dll", target / "core.dll.quorvanta-bak");
    std::vector<PackageFile> listed = v2;
    // The install has to fail for the test to tell anything: after a success core.dll would hold
    // v2 whether or not the old copy had been kept. Clearing the backup away as stale would leave
    // the roll-back with nothing to restore.
    listed.back().data = "not what the zip holds";
    test::writePackage(zip, v2, test::manifestFor(listed));
    EXPECT_FALSE(installFromZip(zip, target, {}).ok);
    EXPECT_EQ(test::readFile(target / "core.dll"), "core v1");
    EXPECT_FALSE(std::filesystem::exists(target / "core.dll.quorvanta-bak"));
}

TEST_F(InstallTest, UnreadableJournalRestoresEveryBackupFound)
{
    const auto before = test::snapshot(target);
    std::filesystem::rename(target / "data/models/a.onnx",
                            target / "data/models/a.onnx.quorvanta-bak");
    // The half-written new file stands at the real name, so recovery has to put the backup over
    // it, not just fill a gap.
    test::writeFile(target / "data/models/a.onnx", "torn new fi");
    // Cut off within its first line, the journal names no files, so the backups must be found by
    // searching the folder for their suffix.
    test::writeFile(target / "quorvanta-install.journal", "quorvanta install jour");
    // The journal's presence is enough to count as interrupted, even when it cannot be read.
    ASSERT_TRUE(installWasInterrupted(target));
    std::string error;
    EXPECT_TRUE(recoverInterruptedInstall(target, &error)) << error;
    EXPECT_EQ(test::snapshot(target), before);
    EXPECT_FALSE(installWasInterrupted(target));
}

TEST_F(InstallTest, FolderWhereADroppedFileWasIsLeftAlone)
{
    // The file goes first, as a folder cannot be made under a name that is taken. The old manifest
    // still lists old/plugin.dll, so pruning meets a folder where it expects a file.
    std::filesystem::remove(target / "old/plugin.dll");
    test::writeFile(target / "old/plugin.dll/user.txt", "someone's");
    test::writePackage(zip, v2, test::manifestFor(v2));
    const InstallResult result = installFromZip(zip, target, {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(target / "old/plugin.dll/user.txt"), "someone's");
}

// A folder entry asks recovery to remove a folder the install had created. This path has no ".."
// in it, so its text does not give away that it leads out through a link.
TEST_F(InstallTest, CreatedFolderEntriesBehindALinkStayOutside)
{
    const std::filesystem::path outside = dir / "outside";
    // Left empty on purpose: removing an empty folder would succeed, so a recovery that followed
    // the link would be caught.
    std::filesystem::create_directories(outside / "empty");
    std::filesystem::create_directory_symlink(outside, target / "lnk");
    test::writeFile(target / "quorvanta-install.journal",
                    "quorvanta install journal 1\nstate installing\nfolder lnk/empty\nend\n");
    std::string error;
    EXPECT_TRUE(recoverInterruptedInstall(target, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(outside / "empty"));
    EXPECT_FALSE(installWasInterrupted(target));
}

TEST_F(InstallTest, JournalThatIsNoRegularFileIsSetAsideAndUpdatesGoOn)
{
    const struct
    {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture and have to work out other paths
        // from `journal`.
        void (*plant)(const std::filesystem::path &journal);
    } cases[] = {
        {"fifo",
         [](const std::filesystem::path &journal) {
             // Opening a FIFO for reading normally blocks until a writer comes, so a recovery that
             // simply opened the journal could hang here.
             ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
         }},
        {"folder",
         [](const std::filesystem::path &journal) {
             // With something inside, the folder cannot be got rid of as a single file or empty
             // folder would be.
             std::filesystem::create_directories(journal / "inside");
         }},
        {"link to a journal outside",
         [](const std::filesystem::path &journal) {
             // Two steps up from the journal is the fixture's `dir`, next to the install folder.
             // The journal put there is well formed and says committed, so following the link
             // would pass it off as a finished install.
             const std::filesystem::path outside = journal.parent_path().parent_path() / "j";
             test::writeFile(outside, "quorvanta install journal 1\nstate committed\nend\n");
             std::filesystem::create_symlink(outside, journal);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        const std::filesystem::path journal = target / "quorvanta-install.journal";
        c.plant(journal);
        std::string error;
        EXPECT_TRUE(recoverInterruptedInstall(target, &error)) << error;
        EXPECT_FALSE(installWasInterrupted(target));
        bool setAside = false;
        // Compared by prefix, so whatever follows "rejected" in the name is left open.
        for (const auto &entry : std::filesystem::directory_iterator(target))
            setAside |=
                entry.path().filename().string().starts_with("quorvanta-install.journal.rejected");
        EXPECT_TRUE(setAside);

        test::writePackage(zip, v2, test::manifestFor(v2));
        // The object set aside remains in the folder and must not stand in the way of a normal
        // update.
        const InstallResult result = installFromZip(zip, target, {});
        EXPECT_TRUE(result.ok) << result.error;
        // Clears the rejected journal too; otherwise it would satisfy the next round's search.
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
    }
}

// A journal line whose path leaves the install folder makes the whole journal unreadable: the
// recovery then touches nothing outside, whatever the line asked for.
TEST_F(InstallTest, JournalPathsOutsideTheFolderMakeItUnreadable)
{
    const std::filesystem::path victim = dir / "victim";
    // The paths climb out in different ways: at once, after a real folder (data/../../victim goes
    // into data, back to the install folder, then up to `dir`), after a "./", or by being
    // absolute.
    const struct
    {
        const char *line;
    } cases[] = {{"create ../victim"},        {"backup ../victim"},
                 {"folder ../outside/empty"}, {"create data/../../victim"},
                 {"create /absolute/victim"}, {"backup ./../victim"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        test::writeFile(victim, "victim");
        // Obeying a backup line for ../victim could move this file over the victim; its different
        // text would show that.
        test::writeFile(dir / "victim.quorvanta-bak", "not the victim");
        // Empty, so that an obeyed folder line could remove it and be noticed.
        std::filesystem::create_directories(dir / "outside/empty");
        test::writeFile(target / "quorvanta-install.journal",
                        std::string("quorvanta install journal 1\nstate installing\n") + c.line +
                            "\nend\n");
        InstallJournal parsed;
        std::string parseError;
        // The parser is asked directly because recovery also returns true for an unreadable
        // journal, so its result alone would not show that the line was rejected.
        EXPECT_FALSE(parseInstallJournal(test::readFile(target / "quorvanta-install.journal"),
                                         &parsed, &parseError));

        std::string error;
        EXPECT_TRUE(recoverInterruptedInstall(target, &error)) << error;
        EXPECT_EQ(test::readFile(victim), "victim");
        EXPECT_EQ(test::readFile(dir / "victim.quorvanta-bak"), "not the victim");
        EXPECT_TRUE(std::filesystem::is_directory(dir / "outside/empty"));
        EXPECT_FALSE(installWasInterrupted(target));
    }
}
