/*
 * Builds a modal directory dialog in which the text field holds the choice. Moving in the tree
 * writes the path to that field, and picking a drive re-roots the tree and then sets the path.
 * Typing changes only the field, not the tree, and directory() reads nothing else.
 */
#include "control/dir_choose.h"

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// "/" and the home directory first, then every other mounted file system.
QStringList driveRoots() {
  QStringList roots{"/", QDir::homePath()};
  for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
    // A volume mounted at "/" or at the home directory is listed already, so the contains() check
    // keeps it from appearing twice.
    if (volume.isValid() && volume.isReady() && !roots.contains(volume.rootPath())) roots << volume.rootPath();
  }
  return roots;
}

} // namespace

TfrmDirChoose::TfrmDirChoose(const QString &caption, const QString &startDirectory, QWidget *parent)
    : QDialog(parent) {
  setObjectName("frmDirChoose");
  setWindowTitle(caption);
  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  model_->setRootPath("/");

  tvDirectories = new QTreeView(this);
  tvDirectories->setObjectName("tvDirectories");
  tvDirectories->setModel(model_);
  // Column 0 is the name; the model's other columns, such as size and type, have no use here.
  for (int column = 1; column < model_->columnCount(); ++column) tvDirectories->hideColumn(column);
  tvDirectories->header()->hide();
  connect(tvDirectories->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex &index) { edtDirectory->setText(model_->filePath(index)); });

  cbDrives = new QComboBox(this);
  cbDrives->setObjectName("cbDrives");
  cbDrives->addItems(driveRoots());
  // textActivated fires only on a user's pick, so filling the list does not re-root the tree.
  connect(cbDrives, &QComboBox::textActivated, this, &TfrmDirChoose::showDrive);

  edtDirectory = new QLineEdit(this);
  edtDirectory->setObjectName("edtDirectory");
  connect(edtDirectory, &QLineEdit::textChanged, this, &TfrmDirChoose::updateOk);

  btnOk = new QPushButton("&Ok", this);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  btnCancel = new QPushButton("&Cancel", this);
  btnCancel->setObjectName("btnCancel");
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(tvDirectories, 1);
  layout->addWidget(cbDrives);
  layout->addWidget(edtDirectory);
  layout->addLayout(buttons);
  resize(420, 460);
  setModal(true);
  setDirectory(startDirectory.isEmpty() ? QDir::homePath() : startDirectory);
  updateOk();
}

// "/srv/a/../b/" gives "/srv/b". Blank text stays empty, since QDir would resolve an empty path to
// the current directory.
QString TfrmDirChoose::directory() const {
  QString path = QDir::cleanPath(edtDirectory->text().trimmed());
  return path.isEmpty() ? path : QDir(path).absolutePath();
}

void TfrmDirChoose::setDirectory(const QString &directory) {
  // The text goes in first, so a path the model does not know still stands in the field when the
  // function returns early below.
  edtDirectory->setText(directory);
  QModelIndex index = model_->index(directory);
  if (!index.isValid()) return;
  tvDirectories->setCurrentIndex(index);
  tvDirectories->scrollTo(index);
}

void TfrmDirChoose::showDrive(const QString &root) {
  tvDirectories->setRootIndex(model_->index(root));
  setDirectory(root);
}

void TfrmDirChoose::updateOk() { btnOk->setEnabled(!edtDirectory->text().trimmed().isEmpty()); }
