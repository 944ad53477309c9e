// Operations of the controller whose subsystem has not landed yet. Each block
// goes when its subsystem's own file defines the operations.

#include "keyer/app/halvorn_dlg.h"


