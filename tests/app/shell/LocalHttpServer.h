// A small HTTP server on 127.0.0.1 for the update checker's tests: it answers
// every request with the response set last, or holds the connection open
// without answering.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace tandrel::testing {

class LocalHttpServer {
 public:
  struct Response {
    int status = 200;
    QByteArray body;
    bool silent = false;  // read the request, never answer
  };

  LocalHttpServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
  }
  ~LocalHttpServer() {
    for (const QPointer<QTcpSocket>& socket : held_) {
      if (socket) socket->abort();
    }
  }

  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  void respond(Response response) { response_ = std::move(response); }
  void respondJson(const QByteArray& body) { response_ = Response{200, body, false}; }
  // Runs when a whole request has arrived, before it is answered.
  void onRequest(std::function<void()> hook) { hook_ = std::move(hook); }

  int requestCount() const { return requests_; }
  // The request line and header fields of the last request.
  const QByteArray& lastRequestHead() const { return lastHead_; }

 private:
  void accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      auto* buffer = new QByteArray;
      QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        lastHead_ = buffer->left(end);
        buffer->clear();
        ++requests_;
        if (hook_) hook_();
        answer(socket);
      });
    }
  }

  void answer(QTcpSocket* socket) {
    if (response_.silent) {
      held_.append(socket);
      return;
    }
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response_.status) + " Status\r\n";
    reply += "Content-Type: application/json\r\n";
    reply += "Content-Length: " + QByteArray::number(response_.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += response_.body;
    socket->write(reply);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  Response response_;
  std::function<void()> hook_;
  int requests_ = 0;
  QByteArray lastHead_;
  QList<QPointer<QTcpSocket>> held_;
};

}  // namespace tandrel::testing
