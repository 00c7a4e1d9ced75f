/*
 * Exchanges whatever message SetMessage loaded and drops the result.
 */
#include "ethercat/WriteHandler.h"

void WriteHandler::Transact() { Exchange(); }
