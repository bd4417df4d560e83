/*
 * Builds the options dialog in code, fills it from a Values snapshot and reports its contents back
 * through values(). Import and Create share one path: chooseDirectory() asks for a directory and
 * appendDocroot() puts it in the combo box unless it is there already. Create also writes to disk
 * at once, so a later Cancel does not undo it. Ok passes through a port check in confirm() before
 * the dialog is accepted, while Cancel rejects it directly.
 */
#include "control/options_form.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/dir_choose.h"
#include "control/website_template.h"

namespace {

constexpr char kAccessLabel[] =
    "Grant Access for the following IPs (either use ; to separate IPs or use * for all IPs):";

// Returns the pointer it was given with its concrete type, so a control can be created, named and
// assigned in one expression. Without a hint the tooltip stays unset.
template <typename Widget> Widget *named(Widget *widget, const char *name, const char *hint = nullptr) {
  widget->setObjectName(name);
  if (hint) widget->setToolTip(hint);
  return widget;
}

// Works on the text alone: "/srv/site/" and "/srv/a/../site" both become "/srv/site". Symbolic
// links are not resolved, so two links to one directory count as different roots.
QString sameDirectoryForm(const QString &directory) { return QDir::cleanPath(directory); }

} // namespace

TfrmOptions::TfrmOptions(const Values &values, std::filesystem::path templateDirectory, QWidget *parent)
    : QDialog(parent), templateDirectory_(std::move(templateDirectory)) {
  setObjectName("frmOptions");
  setWindowTitle("Options");
  // Has to come first: the control pointers have no value until this call assigns them.
  buildControls();
  edtPort->setText(values.port);
  cbDocroot->addItems(values.documentRoots);
  // The box is editable, so a root missing from the list still appears as the current text,
  // without becoming a list item.
  cbDocroot->setCurrentText(values.documentRoot);
  edtUser->setText(values.user);
  edtAccessIP->setText(values.accessList);
  setModal(true);
}

void TfrmOptions::buildControls() {
  GroupBox1 = named(new QGroupBox("Server", this), "GroupBox1");
  Label1 = named(new QLabel("Port:", GroupBox1), "Label1");
  edtPort = named(new QLineEdit(GroupBox1), "edtPort", "Port on which web server accepts requests");
  // Only limits typing; an unfinished or empty text can still stand in the field, which is why
  // confirm() asks again. Both 0 and 65535 pass.
  edtPort->setValidator(new QIntValidator(0, 65535, edtPort));
  Label2 = named(new QLabel("Document Root:", GroupBox1), "Label2");
  cbDocroot = named(new QComboBox(GroupBox1), "cbDocroot", "Select korvex docroot");
  cbDocroot->setEditable(true);
  // Pressing Enter in the box would otherwise add the typed text to the list, bypassing the
  // duplicate check in appendDocroot().
  cbDocroot->setInsertPolicy(QComboBox::NoInsert);
  cbDocroot->setMinimumContentsLength(32);
  btnImport = named(new QPushButton("&Import", GroupBox1), "btnImport", "Import an existing korvex docroot");
  btnCreate = named(new QPushButton("&Create", GroupBox1), "btnCreate", "Create a korvex docroot");
  Label4 = named(new QLabel(kAccessLabel, GroupBox1), "Label4");
  edtAccessIP = named(new QLineEdit(GroupBox1), "edtAccessIP");

  auto *server = new QGridLayout(GroupBox1);
  server->addWidget(Label1, 0, 0);
  server->addWidget(edtPort, 0, 1);
  server->addWidget(Label2, 1, 0);
  server->addWidget(cbDocroot, 1, 1);
  auto *rootButtons = new QHBoxLayout;
  rootButtons->addStretch();
  rootButtons->addWidget(btnImport);
  rootButtons->addWidget(btnCreate);
  server->addLayout(rootButtons, 2, 1);
  server->addWidget(Label4, 3, 0, 1, 2);
  server->addWidget(edtAccessIP, 4, 0, 1, 2);

  GroupBox2 = named(new QGroupBox("Client", this), "GroupBox2");
  Label3 = named(new QLabel("User:", GroupBox2), "Label3");
  edtUser = named(new QLineEdit(GroupBox2), "edtUser", "User under which the web server runs");
  auto *client = new QGridLayout(GroupBox2);
  client->addWidget(Label3, 0, 0);
  client->addWidget(edtUser, 0, 1);

  btnOk = named(new QPushButton("&Ok", this), "btnOk", "Restart web server with new options");
  // Enter in one of the line edits acts as a click on this button, and so runs the port check too.
  btnOk->setDefault(true);
  btnCancel = named(new QPushButton("&Cancel", this), "btnCancel");
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);

  auto *layout = new QVBoxLayout(this);
  layout->addWidget(GroupBox1);
  layout->addWidget(GroupBox2);
  layout->addLayout(buttons);

  connect(btnImport, &QPushButton::clicked, this, &TfrmOptions::importDocroot);
  connect(btnCreate, &QPushButton::clicked, this, &TfrmOptions::createDocroot);
  // Goes to confirm() and not straight to accept(), so that the dialog stays open while the port
  // is unacceptable.
  connect(btnOk, &QPushButton::clicked, this, &TfrmOptions::confirm);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TfrmOptions::Values TfrmOptions::values() const {
  // The initializers follow the member order of Values; the empty braces hold the place of
  // documentRoots, filled by the loop below. The current text may be a typed root that the list
  // does not contain.
  Values values{edtPort->text(), cbDocroot->currentText(), {}, edtAccessIP->text().trimmed(), edtUser->text()};
  for (int i = 0; i < cbDocroot->count(); ++i) values.documentRoots << cbDocroot->itemText(i);
  return values;
}

// An accepted chooser with an empty directory is treated like a cancelled one, so callers that get
// a value get a non-empty path.
std::optional<QString> TfrmOptions::chooseDirectory(const QString &caption) {
  TfrmDirChoose chooser(caption, cbDocroot->currentText(), this);
  if (chooser.exec() != QDialog::Accepted || chooser.directory().isEmpty()) return std::nullopt;
  return chooser.directory();
}

bool TfrmOptions::appendDocroot(const QString &directory) {
  for (int i = 0; i < cbDocroot->count(); ++i) {
    // Cleaned forms are compared, but the directory is added as it was given. With "/srv/site"
    // listed, "/srv/site/" is refused.
    if (sameDirectoryForm(cbDocroot->itemText(i)) == sameDirectoryForm(directory)) {
      QMessageBox::information(this, windowTitle(), kAlreadyAdded);
      return false;
    }
  }
  cbDocroot->addItem(directory);
  cbDocroot->setCurrentIndex(cbDocroot->count() - 1);
  return true;
}

void TfrmOptions::importDocroot() {
  if (auto directory = chooseDirectory(kImportCaption)) appendDocroot(*directory);
}

void TfrmOptions::createDocroot() {
  auto directory = chooseDirectory(kCreateCaption);
  // The list is updated before the disk is touched, so a root that is already listed never gets
  // the template copied into it.
  if (!directory || !appendDocroot(*directory)) return;
  std::filesystem::path target = directory->toStdString();
  std::error_code ignored;
  // The error_code overload reports a failure without throwing, which matters because this runs as
  // a Qt slot.
  std::filesystem::create_directories(target, ignored);
  copyWebsiteTemplate(templateDirectory_, target);
}

void TfrmOptions::confirm() {
  // The port must be a number the server can listen on.
  if (!edtPort->hasAcceptableInput()) {
    edtPort->setFocus();
    edtPort->selectAll();
    return;
  }
  accept();
}
