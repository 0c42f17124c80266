/*
 * Tests MainView and the start routine under the offscreen platform. One UiApplication serves the
 * whole suite, since a process holds one application object. Each test builds a hub over a fresh
 * config folder and serves images through an asset source that records every path asked for. View
 * tests build and open a MainView directly. Start-routine tests go through open_main_window and
 * then run the event loop with a time limit; run's result tells a normal quit (0) from the limit
 * (-1).
 */
#include "cirrolux/native_ui/main_view.hpp"
#include "cirrolux/app/app.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/native_ui/open_main_window.hpp"
#include "cirrolux/native_ui/ui_application.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace cirrolux::native_ui {

// Receives the URLs the window asks the desktop to open.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  // Every URL passed to the slot, in order.
  std::vector<QUrl> opened;
 public slots:
  // Must be a slot: QDesktopServices calls the handler's method by name, which is why the class
  // has Q_OBJECT and the moc output is included at the end.
  void open(const QUrl& url) { opened.push_back(url); }
};

namespace {

// Renders a solid w by h image and returns it encoded as PNG, in the form an embedded asset would
// take.
std::vector<std::uint8_t> png_bytes(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  QByteArray ba;
  QBuffer buf(&ba);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return {ba.begin(), ba.end()};
}

namespace fs = std::filesystem;

// One runtime for the binary, never destroyed: the hubs' components are
// never started here, they only need an executor.
Runtime& test_runtime() {
  static auto* rt = new Runtime(1);
  return *rt;
}

class MainViewTest : public ::testing::Test {
 protected:
  // Set before the application is made, so the tests run headless even where a display exists.
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui_ = new UiApplication;
  }
  static void TearDownTestSuite() {
    delete ui_;
    ui_ = nullptr;
  }

  // A hub whose settings come from a private data folder.
  app::App make_app(const char* settings_json = nullptr) {
    // Each call makes a new config folder and points XDG_CONFIG_HOME at it, so hubs of different
    // tests never share settings.
    std::string tmpl = (fs::temp_directory_path() / "cirrolux-ui-XXXXXX").string();
    config_ = ::mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // The settings file is written before App::create runs.
    if (settings_json) {
      fs::create_directories(config_ / "VORTAN-Cirrolux");
      std::ofstream(config_ / "VORTAN-Cirrolux" / "settings.json") << settings_json;
    }
    return app::App::create(test_runtime().executor(), CancellationToken{});
  }

  void TearDown() override {
    // Removes only the folder of the last make_app.
    if (!config_.empty()) fs::remove_all(config_);
  }

  static std::vector<MainView*> open_views() {
    std::vector<MainView*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = dynamic_cast<MainView*>(w); v && v->isVisible()) out.push_back(v);
    return out;
  }

  // Runs the loop until it quits, or for at most `ms`.
  static int run_for(int ms) {
    // If the loop has not quit by then, this timer ends it with -1, so a result of 0 means
    // something else quit it.
    QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(-1); });
    return ui_->run();
  }

  fs::path config_;

  void SetUp() override {
    // 1004 by 650 solid red. Scaled to 12 rem (192 px) wide, it is 650 × 192 / 1004 ≈ 124.3, so
    // 124 high, and its centre pixel is red.
    card_ = png_bytes(1004, 650, QColor(200, 30, 30));
    // Serves only the card. The icon request gets nothing, so the window keeps its default icon.
    assets_ = [this](std::string_view path) -> std::optional<std::span<const std::byte>> {
      requested_.emplace_back(path);
      if (path == "assets/card.png") return std::as_bytes(std::span<const std::uint8_t>(card_));
      return std::nullopt;
    };
  }

  // Shared by all tests; made once in SetUpTestSuite.
  static UiApplication* ui_;
  std::vector<std::uint8_t> card_;
  std::vector<std::string> requested_;
  AssetSource assets_;
};
UiApplication* MainViewTest::ui_ = nullptr;

TEST_F(MainViewTest, FixedSizeCentredAndShownWithoutFocus) {
  MainView w(make_app(), assets_);
  w.open(false);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.size(), QSize(300, 400));
  EXPECT_EQ(w.minimumSize(), QSize(300, 400));
  EXPECT_EQ(w.maximumSize(), QSize(300, 400));
  EXPECT_EQ(w.windowTitle(), QString("VORTAN Cirrolux Server"));
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
  // Unfocused opening comes from the WA_ShowWithoutActivating attribute, not from the window
  // state.
  EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_FALSE(w.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // One pixel of slack allows for integer rounding of the two centres.
  EXPECT_NEAR(w.frameGeometry().center().x(), centre.x(), 1);
  EXPECT_NEAR(w.frameGeometry().center().y(), centre.y(), 1);
}

TEST_F(MainViewTest, OpensMinimisedWhenAskedAndRestoresToTheFullView) {
  MainView w(make_app(), assets_);
  w.open(true);
  EXPECT_TRUE(w.windowState() & Qt::WindowMinimized);
  // Restoring must bring back the full fixed-size view with its button.
  w.showNormal();
  EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);
  auto* button = w.findChild<QPushButton*>("Open Dashboard");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isVisible());
  EXPECT_EQ(w.size(), QSize(300, 400));
}

TEST_F(MainViewTest, ShowsCardTitleVersionAndButton) {
  MainView w(make_app(), assets_);
  w.open(false);
  auto* card = w.findChild<QLabel*>("card");
  ASSERT_NE(card, nullptr);
  ASSERT_FALSE(card->pixmap().isNull());
  // 12 rem wide, height from the image's proportions.
  EXPECT_EQ(card->pixmap().deviceIndependentSize().toSize(), QSize(192, 124));
  // The card is loaded once, in the constructor.
  EXPECT_EQ(std::count(requested_.begin(), requested_.end(), "assets/card.png"), 1);

  auto* title = w.findChild<QLabel*>("title");
  auto* version = w.findChild<QLabel*>("version");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(title->text(), QString("Cirrolux Server"));
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(version->text(), QString("Version 2.0.5"));
  EXPECT_LT(title->geometry().top(), version->geometry().top());

  auto* button = w.findChild<QPushButton*>("Open Dashboard");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QString("Open Dashboard"));
}

TEST_F(MainViewTest, MissingCardLeavesTheRestOfTheView) {
  // An empty AssetSource yields a null pixmap, so the card label stays empty.
  MainView w(make_app(), AssetSource{});
  w.open(false);
  auto* card = w.findChild<QLabel*>("card");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->pixmap().isNull());
  EXPECT_NE(w.findChild<QPushButton*>("Open Dashboard"), nullptr);
}

TEST_F(MainViewTest, WhiteBodyAndBrandColouredFooter) {
  MainView w(make_app(), assets_);
  w.open(false);
  QImage img = w.grab().toImage();
  // grab renders at the device pixel ratio; dividing by it gives the logical size, and at() maps
  // logical points to physical pixels.
  ASSERT_EQ(img.size() / img.devicePixelRatio(), QSize(300, 400));
  const qreal dpr = img.devicePixelRatio();
  auto at = [&](int x, int y) { return QColor(img.pixel(qRound(x * dpr), qRound(y * dpr))); };
  EXPECT_EQ(at(5, 5), QColor(Qt::white));
  // The footer is at least 6 rem (96 px) tall at the bottom, so it covers y from at most 304 to
  // 400; both 395 and 310 fall inside it.
  EXPECT_EQ(at(5, 395), QColor(0x23, 0x3F, 0xB6));
  EXPECT_EQ(at(295, 310), QColor(0x23, 0x3F, 0xB6));
  // The card is drawn centred in its row.
  auto* card = w.findChild<QLabel*>("card");
  QPoint c = card->mapTo(&w, card->rect().center());
  EXPECT_EQ(at(c.x(), c.y()), QColor(200, 30, 30));
  // 150 is half the 300 px width.
  EXPECT_NEAR(c.x(), 150, 1);
}

TEST_F(MainViewTest, ButtonOpensTheDashboardInTheBrowser) {
  UrlSink sink;
  // Routes http URLs to the sink instead of a browser.
  QDesktopServices::setUrlHandler("http", &sink, "open");
  MainView w(make_app(), assets_);
  w.open(false);
  // A click elsewhere does nothing.
  w.findChild<QLabel*>("title")->setFocus();
  EXPECT_TRUE(sink.opened.empty());
  w.findChild<QPushButton*>("Open Dashboard")->click();
  // Unset before any assertion, so no later test routes to this sink after it is gone.
  QDesktopServices::unsetUrlHandler("http");
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl("http://localhost:8000"));
}

TEST_F(MainViewTest, StartRoutineOpensTheWindowOnceTheLoopRunsAndClosingItEndsTheLoop) {
  open_main_window(*ui_, make_app(), assets_);
  // open_main_window only queues a zero-delay timer, so no view exists until the loop runs.
  EXPECT_TRUE(open_views().empty()) << "opened before the loop ran";
  // Fires at 100 ms inside the loop. Closing the only window emits lastWindowClosed, and
  // quit_when_no_windows then quits with 0, well before the 5000 ms limit.
  QTimer::singleShot(100, qApp, [] {
    auto views = open_views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_FALSE(views[0]->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(views[0]->size(), QSize(300, 400));
    views[0]->close();
  });
  EXPECT_EQ(run_for(5000), 0) << "closing the only window did not end the loop";
  // The adopted view lives on in the application but hidden, and open_views filters hidden views
  // out.
  EXPECT_TRUE(open_views().empty());
}

TEST_F(MainViewTest, StartRoutineReadsTheMinimiseSettingOnce) {
  app::App app = make_app(R"({"startup_sim": "disabled", "minimize_window_on_startup": "on"})");
  // A copy of the settings handle, kept to change the settings after the hub has moved away.
  auto settings = app.settings;
  open_main_window(*ui_, std::move(app), assets_);
  // A change after the start routine ran takes effect at the next start only.
  settings.send_modify([](app::Settings& s) { s.minimize_window_on_startup = false; });
  // The window stays open, so only the time limit ends the loop.
  EXPECT_EQ(run_for(200), -1);
  auto views = open_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0]->windowState() & Qt::WindowMinimized);
  // Closed so later tests find no visible view.
  views[0]->close();
}

TEST_F(MainViewTest, ReadableQuitFdEndsTheLoopWithTheWindowOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // quit_when_readable makes the read end non-blocking and drains it on wake-up.
  ui_->quit_when_readable(fds[0]);
  open_main_window(*ui_, make_app(), assets_);
  QTimer::singleShot(100, qApp, [&] {
    EXPECT_EQ(open_views().size(), 1u);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  });
  // 0 means the written byte, not the time limit, ended the loop while the window was still open.
  EXPECT_EQ(run_for(5000), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace cirrolux::native_ui

#include "main_view_test.moc"
