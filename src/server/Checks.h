// The checks the dispatcher and the endpoints make of a request's headers and body, one header
// for each kind; this one gathers them for the endpoints, which use most of them.
#pragma once

#include "http/HTTPError.h"
#include "server/AppName.h"
#include "server/AskFields.h"
#include "server/AuthHeaders.h"
#include "server/JsonBody.h"
#include "server/Origin.h"
