#include "app/run_details.h"

#include "app/main_form.h"

namespace mendwell {

void TMainForm::BuildDetailsControls() { Details = new RunDetails(this); }

}  // namespace mendwell
