// The UI layer in one include: applications, windows, entities and views, elements and
// their styles, input events and the scene.
#pragma once

#include "ui/app.h"
#include "ui/element.h"
#include "ui/elements.h"
#include "ui/entity.h"
#include "ui/geometry.h"
#include "ui/input.h"
#include "ui/scene.h"
#include "ui/style.h"
#include "ui/window.h"
