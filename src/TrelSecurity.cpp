#include "TrelSecurity.h"

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// ==== Transport: framed dictionaries and descriptors ============================================



// ==== Start-up hardening of the inherited process state =========================================



// ==== Helper-tool main, dispatch, identity, result codes ==========================================



// ==== Self-repair: the relay and the privileged copy ==============================================



// ==== Application side: running a request in the tool ============================================



// ==== Application side: finding, installing and validating the tool ==============================

