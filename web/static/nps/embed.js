/* The survey kit for host pages: one file, no dependencies. A host page loads it from the
   survey service and calls NPS.pedir(dados, opcoes); the survey then opens only when the service
   allows it. Every request goes to the service this file came from, so the host page and the
   service may live on different origins.

     NPS.pedir(dados, opcoes) -> Promise of the service's reply to POST /api/nps/pedido, as it is:
         {pode_abrir:true,id} (the form then opens in a frame) or {pode_abrir:false,motivo}.
         A 400 or 403 rejects with an Error whose message is the reply's "error" text (a 403
         "usuario_hash invalido": the product verifies users and the hash is missing or wrong); no reply at all
         rejects with an Error that says so.
         opcoes: posicao "canto" (a corner window on wide screens, a bottom sheet on narrow ones),
         elemento (an element or a selector to show the survey in instead), cor (a theme colour,
         #rgb or #rrggbb; anything else is ignored with a warning).
     NPS.on(evento, fn): "aberto", "salvo", "finalizado", "fechado"; fn gets {id, nota?}.
     NPS.fechar(): closes the survey.

   Calls made before this file has loaded are queued by the stub the documentation gives
   (window.NPS.q holds [method, arguments, resolve, reject]) and carried out here, in order.

   The frame and this page speak through postMessage only. This page listens only to messages
   from the service's origin that come from its own frame; it tells the form its origin in the
   frame's address, and the form speaks to that origin alone. The window's look lives in a shadow
   root with a constructed style sheet, which neither the host's style sheets nor its content
   security policy can break. */
(function (w, d) {
  "use strict";
  var fila = w.NPS && w.NPS.q;
  if (w.NPS && w.NPS.pedir && !fila) return;

  var eu = d.currentScript || d.querySelector('script[src*="/static/nps/embed.js"]');
  var servico = new URL(eu.src, location.href).origin;
  var kFecharAposMs = 6000;
  var kEsperaMaximaMs = 5000;
  var eventos = { aberto: [], salvo: [], finalizado: [], fechado: [] };
  var atual = null;

  var kEstilo =
    ":host{all:initial}" +
    ".j{position:fixed;z-index:2147483000;inset-inline-end:16px;bottom:16px;width:min(24rem,calc(100vw - 32px));" +
    "max-height:calc(100vh - 32px);display:flex;flex-direction:column;background:#fff;border-radius:12px;overflow:hidden;" +
    "box-shadow:0 12px 32px rgba(15,23,42,.24),0 2px 6px rgba(15,23,42,.14);outline:1px solid rgba(15,23,42,.12)}" +
    ".j.p{visibility:hidden}" +
    ".j.m{position:relative;inset:auto;width:100%;max-height:none;box-shadow:none}" +
    "@media (max-width:40rem){.j:not(.m){inset-inline:0;bottom:0;width:auto;max-height:90vh;border-radius:12px 12px 0 0;box-shadow:0 -6px 24px rgba(15,23,42,.22)}}" +
    "iframe{display:block;width:100%;height:24rem;min-height:0;flex:0 1 auto;border:0;color-scheme:light dark;background:transparent}" +
    "button{all:unset;position:absolute;top:6px;inset-inline-end:6px;width:44px;height:44px;border-radius:50%;" +
    "display:grid;place-items:center;cursor:pointer;color:#374151;background:#fff;font:600 26px/1 system-ui,sans-serif}" +
    "button:hover{background:#f3f4f6}button:focus-visible{outline:3px solid #1d4ed8;outline-offset:-3px}" +
    "@media (prefers-color-scheme:dark){.j{background:#111827;outline-color:rgba(255,255,255,.16)}" +
    "button{color:#e5e7eb;background:#111827}button:hover{background:#1f2937}button:focus-visible{outline-color:#93c5fd}}";

  function avisar(msg) { if (w.console) console.warn("NPS: " + msg); }

  function disparar(nome, dados) {
    eventos[nome].forEach(function (fn) {
      try { fn(dados); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function dadosDe(janela) {
    var dados = { id: janela.id };
    if (janela.nota) dados.nota = janela.nota;
    return dados;
  }

  function lerOpcoes(opcoes) {
    var lidas = { posicao: "canto", elemento: null, cor: "" };
    opcoes = opcoes || {};
    if (opcoes.posicao !== undefined && opcoes.posicao !== "canto") avisar('posicao "' + opcoes.posicao + '" desconhecida; uso "canto"');
    if (opcoes.elemento) {
      lidas.elemento = typeof opcoes.elemento === "string" ? d.querySelector(opcoes.elemento) : opcoes.elemento;
      if (!lidas.elemento || !lidas.elemento.appendChild) {
        avisar("elemento não encontrado: " + opcoes.elemento + "; uso o canto da tela");
        lidas.elemento = null;
      }
    }
    if (opcoes.cor !== undefined) {
      if (/^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(opcoes.cor)) lidas.cor = opcoes.cor;
      else avisar("cor inválida ignorada: " + opcoes.cor + " (use #rgb ou #rrggbb)");
    }
    return lidas;
  }

  function fechar() {
    var janela = atual;
    if (!janela) return;
    atual = null;
    clearTimeout(janela.tempo);
    w.removeEventListener("message", janela.ouvir);
    janela.caixa.remove();
    var volta = janela.volta;
    if (volta && volta.isConnected && volta.focus && volta !== d.body) volta.focus();
    disparar("fechado", dadosDe(janela));
  }

  function agendarFechamento(janela) {
    clearTimeout(janela.tempo);
    janela.tempo = setTimeout(function () {
      if (atual !== janela || janela.ocupado) return;
      if (janela.sobre) agendarFechamento(janela);
      else fechar();
    }, kFecharAposMs);
  }

  function mostrar(janela) {
    if (!janela.quadro.classList.contains("p")) return;
    janela.quadro.classList.remove("p");
    janela.frame.focus();
    disparar("aberto", { id: janela.id });
  }

  function abrir(produto, id, opcoes, volta) {
    fechar();
    var caixa = d.createElement("div");
    caixa.setAttribute("data-nps", "");
    var sombra = caixa.attachShadow({ mode: "open" });
    var folha = new CSSStyleSheet();
    folha.replaceSync(kEstilo);
    sombra.adoptedStyleSheets = [folha];

    var quadro = d.createElement("div");
    quadro.className = "j p" + (opcoes.elemento ? " m" : "");
    quadro.setAttribute("role", "dialog");
    quadro.setAttribute("aria-label", "Pesquisa de satisfação");
    var frame = d.createElement("iframe");
    frame.title = "Pesquisa de satisfação";
    var parametros = new URLSearchParams({ origem: location.origin });
    if (opcoes.cor) parametros.set("cor", opcoes.cor);
    frame.src = servico + "/nps/" + encodeURIComponent(produto) + "/" + encodeURIComponent(id) + "/form#" + parametros;
    var botao = d.createElement("button");
    botao.type = "button";
    botao.setAttribute("aria-label", "Fechar pesquisa");
    botao.textContent = "\u00d7";
    quadro.append(botao, frame);
    sombra.append(quadro);

    var janela = { id: id, caixa: caixa, quadro: quadro, frame: frame, volta: volta, nota: 0, ocupado: false, sobre: false };
    janela.ouvir = function (e) {
      var m = e.data;
      if (e.origin !== servico || e.source !== frame.contentWindow || !m || typeof m.nps !== "string") return;
      var nota = Number(m.nota) >= 1 && Number(m.nota) <= 10 ? Math.round(m.nota) : 0;
      if (m.nps === "altura" && m.altura > 0 && m.altura < 1e4) {
        frame.style.height = Math.ceil(m.altura) + "px";
        mostrar(janela);
      } else if (m.nps === "salvo") {
        if (nota) janela.nota = nota;
        disparar("salvo", dadosDe(janela));
      } else if (m.nps === "finalizado") {
        if (nota) janela.nota = nota;
        janela.ocupado = !m.agradecido;
        disparar("finalizado", dadosDe(janela));
        if (m.agradecido) agendarFechamento(janela);
      } else if (m.nps === "interacao") {
        janela.ocupado = true;
      } else if (m.nps === "fechar") {
        fechar();
      }
    };
    w.addEventListener("message", janela.ouvir);
    botao.addEventListener("click", fechar);
    quadro.addEventListener("keydown", function (e) {
      if (e.key === "Escape") { e.preventDefault(); fechar(); }
    });
    quadro.addEventListener("pointerenter", function () { janela.sobre = true; });
    quadro.addEventListener("pointerleave", function () { janela.sobre = false; });
    /* Shown once the form has told its height; a frame that never does (the service is down)
       is shown anyway, so it can be closed. */
    frame.addEventListener("load", function () {
      setTimeout(function () { if (atual === janela) mostrar(janela); }, kEsperaMaximaMs);
    });
    atual = janela;
    (opcoes.elemento || d.body).appendChild(caixa);
  }

  function pedir(dados, opcoes) {
    var volta = d.activeElement;
    var lidas = lerOpcoes(opcoes);
    return fetch(servico + "/api/nps/pedido", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(dados || {}),
      credentials: "omit"
    }).then(function (r) {
      return r.text().then(function (texto) {
        var corpo = null;
        try { corpo = JSON.parse(texto); } catch (e) { /* not the service's JSON */ }
        if ((r.status === 400 || r.status === 403) && corpo && typeof corpo.error === "string") throw new Error(corpo.error);
        if (!r.ok || !corpo || typeof corpo.pode_abrir !== "boolean") {
          throw new Error("O serviço de pesquisa deu uma resposta inesperada (HTTP " + r.status + ").");
        }
        if (corpo.pode_abrir && typeof corpo.id === "string") abrir(String(dados.produto_nome).trim(), corpo.id, lidas, volta);
        return corpo;
      }, semConexao);
    }, semConexao);
  }

  function semConexao() {
    throw new Error("Sem conexão com o serviço de pesquisa: o pedido não chegou.");
  }

  var api = {
    pedir: pedir,
    fechar: fechar,
    on: function (nome, fn) {
      if (!eventos[nome] || typeof fn !== "function") return avisar("evento desconhecido: " + nome);
      eventos[nome].push(fn);
    }
  };
  w.NPS = api;
  (fila || []).forEach(function (chamada) {
    try {
      Promise.resolve(api[chamada[0]].apply(api, chamada[1])).then(chamada[2], chamada[3]);
    } catch (e) {
      if (chamada[3]) chamada[3](e);
    }
  });
})(window, document);
