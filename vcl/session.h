// The program's handle on the engine session.
#pragma once

#include <QObject>
#include <QString>

class QComboBox;

namespace vcl {

// Engine names and paths are byte strings; at this boundary they are
// converted with QFile::encodeName / QFile::decodeName.
class TSession : public QObject {
  Q_OBJECT

 public:
  explicit TSession(const QString& sessionName = QStringLiteral("Session1"),
                    QObject* parent = nullptr);
  // Ends the engine session if this object started it.
  ~TSession() override;

  QString sessionName() const { return sessionName_; }
  void setSessionName(const QString& name) { sessionName_ = name; }

  // True: starts the engine session (nex::SessionStart through Check, so a
  // refusal raises EDBEngineError and leaves this inactive) unless this
  // object already did. False: ends the session this object started (a
  // failure raises EDBEngineError), else does nothing.
  void setActive(bool active);
  // Whether this object holds the engine session.
  bool active() const { return active_; }

  // Empties `target`, then lists the tables of alias `databaseName`
  // matching `pattern` (see nex::ListTables) into it in the engine's order.
  // An engine failure raises EDBEngineError and leaves `target` empty.
  void GetTableNames(const QString& databaseName, const QString& pattern, bool extensions,
                     bool systemTables, QComboBox& target);
  // The same for a database name given as its exact bytes.
  void GetTableNames(const QByteArray& databaseName, const QString& pattern, bool extensions,
                     bool systemTables, QComboBox& target);

 private:
  QString sessionName_;
  bool active_ = false;
};

}  // namespace vcl
