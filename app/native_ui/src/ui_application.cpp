#include "cirrolux/native_ui/ui_application.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace cirrolux::native_ui {

namespace {

// The program reads no command-line arguments; the toolkit gets only a name.
int g_argc = 1;
char g_name[] = "cirrolux-server";
char* g_argv[] = {g_name, nullptr};

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

QtMessageHandler g_previous_handler = nullptr;

// The toolkit ends the program itself when it cannot open its platform (no
// display, say); say first what could not be done.
void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "failed to open window: %s\n", qPrintable(message));
    return;  // the toolkit aborts next
  }
  if (g_previous_handler) g_previous_handler(type, context, message);
}

}  // namespace

UiApplication::UiApplication() {
  if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  g_previous_handler = qInstallMessageHandler(on_toolkit_message);
  app_ = std::make_unique<QApplication>(g_argc, g_argv);
  QApplication::setApplicationName(QStringLiteral("cirrolux-server"));
  QApplication::setQuitOnLastWindowClosed(true);
}

UiApplication::~UiApplication() {
  windows_.clear();
  quit_notifier_.reset();
  app_.reset();
}

void UiApplication::adopt(std::unique_ptr<QWidget> window) { windows_.push_back(std::move(window)); }

void UiApplication::quit_when_readable(int fd) {
  // Drained on wake-up, so reads must not block.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  quit_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(quit_notifier_.get(), &QSocketNotifier::activated, quit_notifier_.get(), [this, fd] {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    quit_notifier_->setEnabled(false);
    QCoreApplication::quit();
  });
}

int UiApplication::run() { return QApplication::exec(); }

}  // namespace cirrolux::native_ui
