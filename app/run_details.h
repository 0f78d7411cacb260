// RunDetails: what the last Verify or Rebuild of the window found and did,
// kept for the details window that one click on the status area opens.
#pragma once

#include <QObject>
#include <string>

namespace mendwell {

class RunDetails : public QObject {
 public:
  explicit RunDetails(QObject* parent) : QObject(parent) {}
};

}  // namespace mendwell
