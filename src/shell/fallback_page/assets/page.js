const app = window.backend.App;

document.querySelector(".close").addEventListener("click", () => app.Exit());

const status = document.querySelector(".status");
app.GetServerStatus().then((server) => {
  status.textContent = server.online ? `Server online: ${server.players} players, ${server.ping} ms` : "Server offline";
});
