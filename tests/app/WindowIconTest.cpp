#include "app/VantorelApp.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <QColor>
#include <QIcon>
#include <QImage>

#include <filesystem>

namespace vantorel {
namespace {

QColor middle(const QIcon& icon) {
  return icon.pixmap(48).toImage().pixelColor(24, 24);
}

// A hicolor theme under share/icons, as `make install` and the package leave it.
class WindowIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(icons_ / "hicolor/48x48/apps");
    test::writeFile(icons_ / "hicolor/index.theme",
                    "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                    "[48x48/apps]\nSize=48\nType=Fixed\n");
    QIcon::setThemeName(QStringLiteral("hicolor"));
    QIcon::setThemeSearchPaths({QString::fromStdString(icons_.path().string())});
  }
  void TearDown() override { QIcon::setThemeSearchPaths({}); }

  test::TempDir icons_;
};

TEST_F(WindowIconTest, ComesFromTheInstalledThemeElseFromTheProgram) {
  // From the build folder: no theme holds the icon, the compiled-in copy stands in.
  QIcon builtIn = VantorelApp::windowIcon();
  ASSERT_FALSE(builtIn.pixmap(48).isNull());
  EXPECT_EQ(middle(builtIn), QColor(Qt::white)) << "the bolt in the middle of the icon";

  QImage installed(48, 48, QImage::Format_ARGB32);
  installed.fill(Qt::red);
  ASSERT_TRUE(installed.save(
      QString::fromStdString(icons_ / "hicolor/48x48/apps/io.github.vantorel.Vantorel.png")));
  // Setting the paths again empties Qt's cache of what the theme holds.
  QIcon::setThemeSearchPaths({QString::fromStdString(icons_.path().string())});
  QIcon themed = VantorelApp::windowIcon();
  EXPECT_EQ(themed.name(), QStringLiteral("io.github.vantorel.Vantorel"));
  EXPECT_EQ(middle(themed), QColor(Qt::red));
}

}  // namespace
}  // namespace vantorel
