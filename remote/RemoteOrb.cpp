#include "remote/RemoteOrb.h"

#include <omniORB4/Naming.hh>

#include <mutex>

#include "platform/SharedLibrary.h"

namespace {
// Plain pointers, not _var holders: they are released by Shutdown when the
// library unloads, whatever order the static destructors run in.
CORBA::ORB_ptr OrbRef = nullptr;
VexoTransServer::Server_ptr TransportServerRef = nullptr;

void ReleaseServer() {
  if (TransportServerRef) CORBA::release(TransportServerRef);
  TransportServerRef = nullptr;
}
std::mutex orbMutex;  // Get may race Shutdown only in a faulty host; cheap anyway
}  // namespace

CORBA::ORB_ptr RemoteOrb::Get() {
  std::lock_guard<std::mutex> g(orbMutex);
  if (!OrbRef) {
    // Once the ORB runs it holds pointers into this library (the stubs'
    // proxy factories, proxies, their code) until the process ends, and
    // cannot forget them: the library stays loaded from here on. Its
    // receive threads and the ORB are stopped at process end, before the
    // ORB's own clean-up.
    SharedLibrary::PinModuleOf(reinterpret_cast<const void*>(&RemoteOrb::Get));
    static const std::string call = std::to_string(CallTimeoutMs);
    static const std::string connect = std::to_string(ConnectTimeoutMs);
    const char* options[][2] = {{"clientCallTimeOutPeriod", call.c_str()},
                                {"clientConnectTimeOutPeriod", connect.c_str()},
                                {nullptr, nullptr}};
    int argc = 1;
    char arg0[] = "KR.exe";
    char* argv[] = {arg0, nullptr};
    OrbRef = CORBA::ORB_init(argc, argv, "", options);
  }
  return OrbRef;
}

std::string RemoteOrb::NamingReference(const std::string& name) {
  return "corbaloc:iiop:" + name + ".local:3000/NameService";
}

VexoTransServer::Server_ptr RemoteOrb::ResolveServer(const std::string& name) {
  CORBA::ORB_ptr orb = Get();
  CORBA::Object_var ns = orb->string_to_object(NamingReference(name).c_str());
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(ns);
  if (CORBA::is_nil(root)) return VexoTransServer::Server::_nil();
  CosNaming::Name entry;
  entry.length(1);
  entry[0].id = CORBA::string_dup("VexoTransServer");
  entry[0].kind = CORBA::string_dup("POA");
  CORBA::Object_var found = root->resolve(entry);
  return VexoTransServer::Server::_narrow(found);
}

VexoTransServer::Server_ptr RemoteOrb::Server() {
  return TransportServerRef ? TransportServerRef : VexoTransServer::Server::_nil();
}

void RemoteOrb::SetServer(VexoTransServer::Server_ptr server) {
  ReleaseServer();
  TransportServerRef = server;
}

void RemoteOrb::Reset() { ReleaseServer(); }

void RemoteOrb::Shutdown() {
  std::lock_guard<std::mutex> g(orbMutex);
  try {
    ReleaseServer();
    if (OrbRef) {
      OrbRef->destroy();
      CORBA::release(OrbRef);
    }
  } catch (const CORBA::Exception&) {
  }
  OrbRef = nullptr;
}
