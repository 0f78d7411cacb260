/*
 * Wraps the engine's session start and end and its table listing, turning engine failures into
 * exceptions through Check. active_ records whether this object started the session, so setActive
 * and the destructor end only a session it began.
 */
#include "vcl/session.h"

#include "vcl/raw_text.h"

#include <QComboBox>
#include <QFile>
#include <QStringList>
#include <string>
#include <vector>

#include "nex/listing.h"
#include "nex/session.h"
#include "vcl/engine_error.h"

namespace vcl {

TSession::TSession(const QString& sessionName, QObject* parent)
    : QObject(parent), sessionName_(sessionName) {}

TSession::~TSession() {
  // A destructor must not throw; the result has nobody left to tell.
  if (active_) nex::SessionEnd();
}

void TSession::setActive(bool active) {
  if (active == active_) return;
  if (active) {
    // Check comes before active_ is set, so a refusal leaves this object inactive.
    Check(nex::SessionStart());
    active_ = true;
  } else {
    // Marked inactive first: if ending fails there is no session to retry.
    active_ = false;
    Check(nex::SessionEnd());
  }
}

void TSession::GetTableNames(const QString& databaseName, const QString& pattern, bool extensions,
                             bool systemTables, QComboBox& target) {
  // Encodes the name with QFile::encodeName and defers to the byte overload.
  GetTableNames(QFile::encodeName(databaseName), pattern, extensions, systemTables, target);
}

void TSession::GetTableNames(const QByteArray& databaseName, const QString& pattern, bool extensions,
                             bool systemTables, QComboBox& target) {
  // Cleared before the engine call, so a failure leaves the box empty instead of showing an old
  // list.
  target.clear();
  std::vector<std::string> names;
  Check(nex::ListTables(databaseName.constData(),
                        QFile::encodeName(pattern).constData(), extensions, systemTables, names));
  // The explicit size keeps every byte of a name, including embedded zero bytes.
  for (const std::string& name : names)
    AddRawItem(target, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
}

}  // namespace vcl
