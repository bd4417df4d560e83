// The control program's window: port, document root, server status and user,
// the menu that starts and stops the server, edits the options and opens the
// browser on the shortcut files.
#pragma once

#include <QMainWindow>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/command_line.h"
#include "control/control_settings.h"
#include "control/options_form.h"
#include "control/server_library.h"

class QAction;
class QLabel;
class QMenu;
class SocketEvents;
class TODLedLittle;

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  enum class StartupState { NotStarted = 0, LibraryBound = 1, Failed = 2 };

  explicit TMainForm(ControlContext context, QWidget *parent = nullptr);
  ~TMainForm() override;

  StartupState startupState() const { return state_; }
  bool serverRunning() const { return running_; }
  const ControlContext &context() const { return context_; }

  QLabel *lblPort, *lblValPort;
  QLabel *lblBind, *lblValBind; // the address listened on
  QLabel *lblDocroot, *lblValDocroot;
  QLabel *Label1, *lblStat;
  TODLedLittle *ODLedLittle1;
  QLabel *lblUser, *lblValUser;

  QMenu *File1, *Edit1, *Server1, *HelpMenu;
  QAction *Homepage1, *Exit2;
  QAction *EditHomepage, *CurrentPage1;
  QAction *Start1, *Stop1, *Options1, *Administration1;
  QAction *Documentation1, *ComponentGuide1, *LanguageGuide1, *LanguageReference1, *Tutorial1, *HelpAboutItem;

signals:
  // After every successful start, with the port listened on.
  void listening(unsigned short port);

protected:
  bool event(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void buildLabels();
  void buildMenus();
  QAction *addItem(QMenu *menu, const char *name, const char *text, void (TMainForm::*action)());
  QAction *addPageItem(QMenu *menu, const char *name, const char *text, std::string_view shortcutFile);
  void placeLabels();
  void widenForDocroot();
  void setValue(QLabel *label, const QString &text);

  void startUp();
  void failStartUp(const std::string &text);
  void startServer();
  void stopServer();
  void setRunning(bool running);
  void showOptions();
  void applyOptions(const TfrmOptions::Values &values);
  void showAbout();
  void openShortcut(std::string_view file);
  void exitProgram();

  void dispatchSocketEvent(int socket, int event);
  void showLibraryMessage(const char *text);
  // The labels and held values as SetParams gets them.
  ControlSettings currentSettings() const;

  ControlContext context_;
  std::string programPath_;
  ControlSettings stored_; // zumbreld.ini's "common" keys, written back on close
  std::string systemDocumentRoot_, virtualDirectory_, accessList_;
  long long maxBody_ = kDefaultMaxBody;
  std::unique_ptr<ServerLibrary> library_;
  SocketEvents *socketEvents_;
  StartupState state_ = StartupState::NotStarted;
  bool startUpQueued_ = false;
  bool running_ = false;
  std::vector<QAction *> whileRunning_; // the items usable only while the server runs
};
