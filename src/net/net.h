// The whole HTTP platform layer in one include.
#pragma once

#include "net/fileserver.h"
#include "net/form.h"
#include "net/http.h"
#include "net/multipart.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
