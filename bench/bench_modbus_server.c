/* The libmodbus peer of bench_ethernet, a process of its own as the
 * simulator is: serves holding registers (register 0 holds 321) on the
 * given TCP port, one client at a time, until it is killed. The tight loop a
 * C programmer writes with libmodbus. */
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 1502;
  modbus_t* server = modbus_new_tcp("0.0.0.0", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 16, 0);
  if (!server || !map) return 1;
  map->tab_registers[0] = 321;
  int listener = modbus_tcp_listen(server, 1);
  if (listener < 0) {
    perror("modbus listen");
    return 1;
  }
  for (;;) {
    int s = listener;
    if (modbus_tcp_accept(server, &s) < 0) return 1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int rc = modbus_receive(server, q);
      if (rc > 0)
        modbus_reply(server, q, rc, map);
      else if (rc == -1)
        break;
    }
    close(s);
  }
}
