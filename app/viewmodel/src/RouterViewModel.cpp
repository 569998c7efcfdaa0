#include "viewmodel/RouterViewModel.h"

namespace tandrel {

RouterViewModel::~RouterViewModel() = default;

}  // namespace tandrel
