// The program's logo, drawn at run time: a blue card with a gold contact chip and a key.
#pragma once

#include <QPixmap>

namespace keyvio {

QPixmap KeyvioLogo(int width, int height);

}  // namespace keyvio
