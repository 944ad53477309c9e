// The editor on a system whose cryptographic library cannot compute MD5
// (run with OPENSSL_CONF naming a configuration without the digests): it never
// stores an empty digest that no client could match.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/settings_records.h"
#include "tests/db/sqlite_file.h"
#include "tests/editor/editor_fixture.h"

namespace {

constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

class Md5UnavailableTest : public testsupport::EditorTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("OPENSSL_CONF"), nullptr) << "run through ctest, which names the configuration";
    EditorTest::SetUp();
  }
};

TEST_F(Md5UnavailableTest, NoDigestIsComputed) {
  EXPECT_EQ(CUlmiroDlg::MD5Hex(reinterpret_cast<const unsigned char*>("abc"), 3), "");
}

TEST_F(Md5UnavailableTest, FirstRunCreatesNoUsersTable) {
  auto dialog = openDialog();
  ASSERT_EQ(m_boxes.boxes().size(), 1u);
  EXPECT_EQ(m_boxes.boxes()[0].caption, "An Error Occured");
  EXPECT_TRUE(m_boxes.boxes()[0].hasOwner);
  EXPECT_FALSE(std::filesystem::exists(m_folder.database()));
}

TEST_F(Md5UnavailableTest, ChangeIsRefusedAndNothingIsWritten) {
  {
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, kEmptyDigest);
  }
  auto dialog = openDialog();
  m_boxes.clear();
  typeFields(*dialog, "admin", "secret", "7000");
  clickChange(*dialog);
  ASSERT_EQ(m_boxes.boxes().size(), 1u);
  EXPECT_EQ(m_boxes.boxes()[0].caption, "Error");
  EXPECT_FALSE(m_boxes.boxes()[0].hasOwner);
  EXPECT_EQ(testsupport::queryRows(m_folder.database(), "select Name, Auth from Users order by UserId"),
            (testsupport::Rows{{"User", "User"}, {"Password", kEmptyDigest}, {"Port", "8081"}}));
}

}  // namespace
