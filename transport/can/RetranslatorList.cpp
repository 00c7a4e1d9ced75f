/*
 * Holds the global gateway list; Clear deletes each gateway it holds.
 */
#include "transport/can/RetranslatorList.h"

#include "transport/can/RetranslatorCAN.h"

RetranslatorList Retranslators;

void RetranslatorList::Clear() {
  for (RetranslatorCAN* g : items_) delete g;
  items_.clear();
}
