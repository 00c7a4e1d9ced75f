#pragma once
#include <string>

#include "VexoTransServer.hh"

// The process's ORB (OrbRef) and the transport server last resolved
// (TransportServerRef).
//
// The ORB is initialised once per process, with bounded call and connect
// time-outs so that no remote call waits without end; every scan resolves
// the naming service afresh from the name it found, so a server found under
// another name is reached.
//
// Threads: Get, ResolveServer and Reset run on the scan's (host) thread while
// no other export runs; receive threads only use channel references, which
// the ORB lets many threads use at once. Shutdown runs when the library is
// unloaded, after every receive thread has ended.
class RemoteOrb {
 public:
  // Bounds of every remote call (connect, resolve, GetChannels, Read, Write).
  static constexpr int CallTimeoutMs = 2000;
  static constexpr int ConnectTimeoutMs = 2000;

  // The ORB, initialised on first use. Throws CORBA::SystemException.
  static CORBA::ORB_ptr Get();
  // The naming-service reference for a server announced as name.
  static std::string NamingReference(const std::string& name);
  // Resolves id "VexoTransServer", kind "POA" in the naming service on
  // name.local port 3000 and narrows it; nil when the object is not a
  // Server. Throws CORBA exceptions (system and naming).
  static VexoTransServer::Server_ptr ResolveServer(const std::string& name);

  // TransportServerRef: the server of the last scan that resolved one.
  static VexoTransServer::Server_ptr Server();
  static void SetServer(VexoTransServer::Server_ptr server);  // takes ownership
  // Set-up: no server known.
  static void Reset();
  // Releases the server and destroys the ORB (its threads end).
  static void Shutdown();
};
