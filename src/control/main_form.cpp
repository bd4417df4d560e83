#include "control/main_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "control/about_form.h"
#include "control/access_log.h"
#include "control/led_little.h"
#include "control/program_environment.h"
#include "control/server_start.h"
#include "control/shortcut_files.h"
#include "control/socket_events.h"
#include "control/website_template.h"

namespace {

constexpr char kCaption[] = "Zumbrel Developer";
constexpr unsigned kSocketMessage = 1024;
constexpr int kMargin = 12;
constexpr int kGap = 12;

// Takes the bytes as UTF-8, unlike showLibraryMessage, which decodes by the locale.
QString text(const std::string &value) { return QString::fromStdString(value); }

} // namespace

// programPath_ is built from context_ because the parameter has been moved from by then; this
// relies on context_ being declared before programPath_. In the body, labels and menus must exist
// before setRunning, which touches both, and whileRunning_ is filled by buildMenus.
TMainForm::TMainForm(ControlContext context, QWidget *parent)
    : QMainWindow(parent), context_(std::move(context)), programPath_((context_.home / "zumbreld").string()) {
  setObjectName("MainForm");
  setWindowTitle(kCaption);
  socketEvents_ = new SocketEvents([this](int socket, int event) { dispatchSocketEvent(socket, event); },
                                   [this](const char *message) { showLibraryMessage(message); }, this);
  // The access log goes to standard output in the window's mode too.
  if (!context_.options.quiet)
    socketEvents_->notifier()->accessLog = [](void *, const char *line) { writeAccessLine(STDOUT_FILENO, line); };
  buildLabels();
  buildMenus();
  setRunning(false);
  placeLabels();
}

// Covers a window destroyed without being closed, and a stop that failed in closeEvent. It runs
// while library_ and the child socketEvents_ still exist.
TMainForm::~TMainForm() {
  if (running_) library_->stopServer();
}

void TMainForm::buildLabels() {
  auto *client = new QWidget(this);
  setCentralWidget(client);
  auto label = [client](const char *name, const char *caption) {
    auto *l = new QLabel(caption, client);
    l->setObjectName(name);
    return l;
  };
  lblPort = label("lblPort", "Port:");
  lblValPort = label("lblValPort", "");
  lblBind = label("lblBind", "Address:");
  lblValBind = label("lblValBind", "");
  lblDocroot = label("lblDocroot", "Document Root:");
  lblValDocroot = label("lblValDocroot", "");
  Label1 = label("Label1", "Server status:");
  ODLedLittle1 = new TODLedLittle(client);
  ODLedLittle1->setObjectName("ODLedLittle1");
  lblStat = label("lblStat", "(off)");
  lblUser = label("lblUser", "User: ");
  lblValUser = label("lblValUser", "");
}

// The labels stand at fixed places, as on a form: names on the left, values
// in a second column.
void TMainForm::placeLabels() {
  QLabel *names[] = {lblPort, lblBind, lblDocroot, Label1, lblUser};
  constexpr int kRows = std::size(names);
  int nameWidth = 0;
  for (QLabel *name : names) nameWidth = std::max(nameWidth, name->sizeHint().width());
  int rowHeight = fontMetrics().height() + 8;
  int valueX = kMargin + nameWidth + kGap;
  for (int row = 0; row < kRows; ++row) names[row]->move(kMargin, kMargin + row * rowHeight);
  lblValPort->move(valueX, kMargin);
  lblValBind->move(valueX, kMargin + rowHeight);
  lblValDocroot->move(valueX, kMargin + 2 * rowHeight);
  int statusY = kMargin + 3 * rowHeight;
  ODLedLittle1->move(valueX, statusY + (Label1->sizeHint().height() - ODLedLittle1->height()) / 2);
  lblStat->move(valueX + ODLedLittle1->width() + 6, statusY);
  lblValUser->move(valueX, kMargin + 4 * rowHeight);
  for (QLabel *l : {lblPort, lblValPort, lblBind, lblValBind, lblDocroot, lblValDocroot, Label1, lblStat, lblUser,
                    lblValUser})
    l->adjustSize();
  int clientHeight = 2 * kMargin + kRows * rowHeight - 8;
  resize(320, menuBar()->sizeHint().height() + clientHeight);
}

void TMainForm::buildMenus() {
  File1 = menuBar()->addMenu("&File");
  File1->setObjectName("File1");
  Homepage1 = addPageItem(File1, "Homepage1", "&Homepage", "home.url");
  Exit2 = addItem(File1, "Exit2", "&Exit", &TMainForm::exitProgram);

  Edit1 = menuBar()->addMenu("&Edit");
  Edit1->setObjectName("Edit1");
  EditHomepage = addPageItem(Edit1, "EditHomepage", "&Homepage", "hcontrol.url");
  CurrentPage1 = addPageItem(Edit1, "CurrentPage1", "&Current Page", "ccontrol.url");

  Server1 = menuBar()->addMenu("&Server");
  Server1->setObjectName("Server1");
  Start1 = addItem(Server1, "Start1", "&Start", &TMainForm::startServer);
  Stop1 = addItem(Server1, "Stop1", "S&top", &TMainForm::stopServer);
  Options1 = addItem(Server1, "Options1", "&Options", &TMainForm::showOptions);
  Administration1 = addPageItem(Server1, "Administration1", "&Administration", "admin.url");

  HelpMenu = menuBar()->addMenu("&Help");
  HelpMenu->setObjectName("HelpMenu");
  Documentation1 = addPageItem(HelpMenu, "Documentation1", "&Documentation", "doc.url");
  ComponentGuide1 = addPageItem(HelpMenu, "ComponentGuide1", "&Component Guide", "cguide.url");
  LanguageGuide1 = addPageItem(HelpMenu, "LanguageGuide1", "Language &Guide", "lguide.url");
  LanguageReference1 = addPageItem(HelpMenu, "LanguageReference1", "Language &Reference", "lref.url");
  Tutorial1 = addPageItem(HelpMenu, "Tutorial1", "&Tutorial", "tutorial.url");
  HelpAboutItem = addItem(HelpMenu, "HelpAboutItem", "&About...", &TMainForm::showAbout);
  HelpAboutItem->setStatusTip("Show program information");
  HelpAboutItem->setToolTip("Show program information");
}

QAction *TMainForm::addItem(QMenu *menu, const char *name, const char *caption, void (TMainForm::*action)()) {
  QAction *item = menu->addAction(caption);
  item->setObjectName(name);
  connect(item, &QAction::triggered, this, action);
  return item;
}

// The lambda keeps the string_view, not a copy of the name, so `shortcutFile` must outlive the
// action; string literals do. The item also joins whileRunning_, so setRunning enables it only
// while the server runs.
QAction *TMainForm::addPageItem(QMenu *menu, const char *name, const char *caption, std::string_view shortcutFile) {
  QAction *item = menu->addAction(caption);
  item->setObjectName(name);
  connect(item, &QAction::triggered, this, [this, shortcutFile] { openShortcut(shortcutFile); });
  whileRunning_.push_back(item);
  return item;
}

// No layout manages these labels, so without adjustSize a longer text would be cut off at the old
// width.
void TMainForm::setValue(QLabel *label, const QString &value) {
  label->setText(value);
  label->adjustSize();
}

// The window is at least as wide as the document root's label needs.
void TMainForm::widenForDocroot() {
  // The left margin is repeated on the right: a name at 12 and a value at 120 that is 300 wide
  // need 432. The window only grows here and never shrinks for a shorter path.
  int needed = lblDocroot->x() + lblValDocroot->x() + lblValDocroot->width();
  if (centralWidget()->width() < needed) resize(width() + needed - centralWidget()->width(), height());
}

// Start-up runs once, when the window is first activated or shown; it runs
// from the event loop so that its dialogs never open inside a show.
bool TMainForm::event(QEvent *e) {
  if ((e->type() == QEvent::WindowActivate || e->type() == QEvent::Show) && !startUpQueued_) {
    // Set before the timer is queued, since Show and WindowActivate can both arrive before it
    // fires.
    startUpQueued_ = true;
    if (QScreen *screen = this->screen(); screen && e->type() == QEvent::Show)
      move(screen->availableGeometry().center() - rect().center());
    QTimer::singleShot(0, this, [this] {
      // A window hidden or closed before the timer fires does not start the server.
      if (isVisible()) startUp();
    });
  }
  return QMainWindow::event(e);
}

void TMainForm::startUp() {
  state_ = StartupState::LibraryBound;
  useHomeOdbcIni(context_.home);
  LibraryBinding binding = bindServerLibrary(context_.programDirectory);
  if (!binding.library) {
    failStartUp(binding.error);
    return;
  }
  library_ = std::move(binding.library);

  SettingsRead read = readCommonSettings(context_.home);
  for (const std::string &problem : read.problems) std::fprintf(stderr, "zumbreld: %s\n", problem.c_str());
  stored_ = read.settings;
  ControlSettings settings = resolvedSettings(context_.home, withCommandLine(stored_, context_.options));
  setValue(lblValPort, QString::number(settings.port));
  setValue(lblValBind, text(settings.bindAddress));
  setValue(lblValDocroot, text(settings.documentRoot));
  setValue(lblValUser, text(settings.user));
  systemDocumentRoot_ = settings.systemDocumentRoot;
  virtualDirectory_ = settings.virtualDirectory;
  accessList_ = settings.accessList;
  maxBody_ = settings.maxBody;
  widenForDocroot();

  library_->initServer(socketEvents_->notifier(), kSocketMessage);
  startServer();
}

void TMainForm::failStartUp(const std::string &message) {
  // Set before close(), which leads to closeEvent, where the state is tested.
  state_ = StartupState::Failed;
  std::fprintf(stderr, "%s\n", message.c_str());
  QMessageBox::information(this, kCaption, text(message));
  close();
}

ControlSettings TMainForm::currentSettings() const {
  ControlSettings s;
  s.port = lblValPort->text().toUShort();
  s.bindAddress = lblValBind->text().toStdString();
  s.documentRoot = resolveAgainstHome(context_.home, lblValDocroot->text().toStdString());
  s.systemDocumentRoot = systemDocumentRoot_;
  s.virtualDirectory = virtualDirectory_;
  s.accessList = accessList_;
  s.maxBody = maxBody_;
  s.user = lblValUser->text().toStdString();
  return s;
}

void TMainForm::startServer() {
  // startUp and applyOptions call this directly, so the menu item's enabled state also serves as
  // the check against a second start.
  if (!library_ || !Start1->isEnabled()) return;
  std::optional<unsigned short> port = startListening(*library_, currentSettings(), context_.home);
  if (!port) return; // the library has said why
  // The label takes the port that startListening returned, so a later start asks for that same
  // port.
  setValue(lblValPort, QString::number(*port));
  setRunning(true);
  emit listening(*port);
}

void TMainForm::stopServer() {
  if (!library_ || !Stop1->isEnabled()) return;
  // A result other than 0 leaves everything marked as running, so Stop stays available for another
  // try.
  if (library_->stopServer() == 0) setRunning(false);
}

// The one place that changes running_; going through it keeps the start and stop guards, which
// read the menu items, in agreement with the flag.
void TMainForm::setRunning(bool running) {
  running_ = running;
  Start1->setEnabled(!running);
  Stop1->setEnabled(running);
  for (QAction *item : whileRunning_) item->setEnabled(running);
  setValue(lblStat, running ? "(on)" : "(off)");
  ODLedLittle1->setOn(running);
}

void TMainForm::showOptions() {
  std::string docroot = lblValDocroot->text().toStdString();
  // The braces fill Values by position; the empty third entry is the list of document roots,
  // filled from readWebsites below. Cancelling the dialog leaves everything as it was.
  TfrmOptions::Values values{lblValPort->text(), lblValDocroot->text(), {}, text(accessList_), lblValUser->text()};
  for (const std::string &root : readWebsites(context_.home, docroot)) values.documentRoots << text(root);
  TfrmOptions options(values, context_.programDirectory / kWebsiteTemplateDirectory, this);
  if (options.exec() == QDialog::Accepted) applyOptions(options.values());
}

// What the options dialog confirms is kept for good: zumbreld.ini gets it on
// close, even where the command line had set a value for this run.
void TMainForm::applyOptions(const TfrmOptions::Values &values) {
  unsigned short port = values.port.toUShort();
  std::string docroot = resolveAgainstHome(context_.home, values.documentRoot.toStdString());
  setValue(lblValPort, QString::number(port));
  setValue(lblValDocroot, text(docroot));
  std::vector<std::string> roots;
  for (const QString &root : values.documentRoots) roots.push_back(root.toStdString());
  // The website list is written at once, while the values put into stored_ below wait for
  // closeEvent.
  if (!writeWebsites(context_.home, roots)) reportWriteFailure(context_.home / kSettingsFileName);
  setValue(lblValUser, values.user);
  accessList_ = values.accessList.toStdString();
  stored_.port = port;
  stored_.documentRoot = docroot;
  stored_.user = values.user.toStdString();
  stored_.accessList = accessList_;
  widenForDocroot();
  // Restarting makes the library take the new values. If the stop fails, Start1 is still disabled
  // and startServer returns without doing anything. A stopped server stays stopped.
  if (running_) {
    stopServer();
    startServer();
  }
}

void TMainForm::showAbout() {
  TfrmAbout about(this);
  about.exec();
}

void TMainForm::openShortcut(std::string_view file) {
  std::filesystem::path path = context_.home / file;
  std::optional<std::string> url = readShortcutUrl(path);
  if (!url) {
    std::fprintf(stderr, "zumbreld: %s holds no URL\n", path.c_str());
    return;
  }
  // The URL is passed as a single argument without a shell, and the detached process may outlive
  // this program.
  if (!QProcess::startDetached("xdg-open", {text(*url)}))
    std::fprintf(stderr, "zumbreld: cannot run xdg-open for %s\n", url->c_str());
}

void TMainForm::exitProgram() { close(); }

// The window closes even if the stop or the write fails. After a failed stop running_ stays true,
// and the destructor tries once more.
void TMainForm::closeEvent(QCloseEvent *e) {
  if (state_ == StartupState::LibraryBound) {
    if (running_ && library_->stopServer() == 0) setRunning(false);
    if (!writeCommonSettings(context_.home, stored_)) reportWriteFailure(context_.home / kSettingsFileName);
  }
  e->accept();
}

void TMainForm::dispatchSocketEvent(int socket, int event) {
  // socketEvents_ exists from the constructor on, but library_ is set only by startUp.
  if (!library_) return;
  // The user is read from the label for each event, so a change in the options applies from the
  // next event on. The local string keeps the pointer valid during the call.
  std::string user = lblValUser->text().toStdString();
  library_->checkForRequest(programPath_.c_str(), user.c_str(), socket, event, 0);
}

// exec waits until the box is closed, so the caller is held up that long while the event loop goes
// on handling other events.
void TMainForm::showLibraryMessage(const char *message) {
  QMessageBox box(QMessageBox::Information, "korvex", QString::fromLocal8Bit(message), QMessageBox::Ok, this);
  box.exec();
}
