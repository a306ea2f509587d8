/* The survey kit for host pages: one file, no dependencies. A host page loads it from the
   survey service and calls NPS.pedir(dados, opcoes); the survey then opens only when the service
   allows it. Every request goes to the service this file came from, so the host page and the
   service may live on different sites.

     NPS.pedir(dados, opcoes) -> Promise of the service's reply to POST /api/nps/pedido, as it is,
         settled as soon as the service answers: {pode_abrir:true,id} (the survey then opens and
         "aberto" fires once it is on screen) or {pode_abrir:false,motivo}. While a survey is
         being opened or is open, another call asks nothing and resolves with
         {pode_abrir:false,motivo:"pesquisa_aberta"}. A 400 or 403 rejects with an Error whose
         message is the reply's "error" text (a 403 "usuario_hash invalido": the product verifies
         users and the hash is missing or wrong); no reply at all rejects with an Error that says
         so.
         opcoes: posicao "canto" (the corner at the end of the line: right on a left-to-right
         page) or "canto-esquerdo" (the other one), deslocamento {x, y} (px from the side and
         the bottom, 0..400, default 16), elemento (an element or a selector to show the survey
         in instead), cor (#rgb or #rrggbb), tema ("claro", "escuro" or "sistema"; by default
         the page's declared color-scheme), previa (true: the real form, nothing recorded).
         A wrong option is ignored with a console warning.
     NPS.on(evento, fn), NPS.off(evento, fn): "aberto", "salvo", "finalizado", "fechado",
         "erro"; fn gets {id, nota?, previa?} ("erro" also {motivo}).
     NPS.fechar(): closes the survey, or keeps one still being asked for from opening.

   Calls made before this file has loaded are queued by the stub the documentation gives
   (window.NPS.q holds [method, arguments, resolve, reject]) and carried out here, in order.

   The window is kept invisible (rendered, transparent and inert) until the form says it is
   ready, then shown in the browser's top layer, above the page whatever its styles; a form that
   never says so (a proxy's error page, a refused frame, an unknown id) is removed quietly with
   an "erro" event. It takes the focus only when the user is not typing in the page. Its top edge
   stays where it first appears, so a change of height never moves what the user is pointing
   at, nor shifts the page's layout.

   The frame and this page speak through postMessage only. This page listens only to messages
   from the service's origin that come from its own frame; it tells the form its origin in the
   frame's address, and the form speaks to that origin alone. The window's look lives in a shadow
   root with a constructed style sheet, which neither the host's style sheets nor its content
   security policy can break. */
(function (w, d) {
  "use strict";
  var fila = w.NPS && w.NPS.q;
  if (w.NPS && w.NPS.pedir && !fila) return;

  /* Every word the kit shows, announces or warns with. */
  var kTextos = {
    titulo: "Pesquisa de satisfação",
    tituloPrevia: "Pesquisa de satisfação (prévia)",
    fechar: "Fechar pesquisa",
    abriu: "Uma pesquisa de satisfação abriu no canto da tela.",
    semConexao: "Sem conexão com o serviço de pesquisa: o pedido não chegou.",
    inesperada: "O serviço de pesquisa deu uma resposta inesperada (HTTP {status}).",
    produtoInvalido: "produto_nome invalido",
    avisoPosicao: 'posicao "{valor}" desconhecida; uso "canto"',
    avisoElemento: "elemento não encontrado: {valor}; uso o canto da tela",
    avisoCor: "cor inválida ignorada: {valor} (use #rgb ou #rrggbb)",
    avisoTema: 'tema "{valor}" desconhecido; uso o da página',
    avisoDeslocamento: "deslocamento inválido ignorado (use {x, y} de 0 a 400 px)",
    avisoEvento: "evento desconhecido: {valor}",
    avisoIdioma: 'idioma "{valor}" indisponível; uso {usado}'
  };

  var eu = d.currentScript || d.querySelector('script[src*="/static/nps/embed.js"]');
  var servico = new URL(eu.src, location.href).origin;
  var kFecharAposMs = 6000;
  /* A form not ready this long after it began loading, or this long after its page loaded,
     is not shown. */
  var kEsperaMaximaMs = 15000;
  var kEsperaAposCargaMs = 5000;
  var kMargem = 16;
  var kLargura = 360;
  /* Below this width the window is a sheet across the bottom of the screen. */
  var kLarguraDaFolha = 480;
  var kCabecalho = 44;
  var kDeslocamentoMaximo = 400;
  var eventos = { aberto: [], salvo: [], finalizado: [], fechado: [], erro: [] };
  var atual = null;
  /* The request being asked for, until its reply: { cancelado } (NPS.fechar meanwhile). */
  var pedindo = null;

  /* Sizes in px, never in the page's rem: a page that changes its root font size does not
     change the window. Colours for the light (default) and dark (.e) themes. */
  var kEstilo =
    ":host{all:initial;display:block}" +
    ".j{box-sizing:border-box;display:flex;flex-direction:column;height:100%;background:#fff;color:#4b5563;" +
    "border-radius:12px;overflow:hidden;font:600 14px/20px system-ui,sans-serif;" +
    "box-shadow:0 12px 32px rgba(15,23,42,.24),0 2px 6px rgba(15,23,42,.14);outline:1px solid rgba(15,23,42,.12)}" +
    ".j.p{opacity:0;pointer-events:none}" +
    ".j.f{border-radius:12px 12px 0 0;box-shadow:0 -6px 24px rgba(15,23,42,.22)}" +
    ".j.m{box-shadow:none}" +
    ".c{display:flex;align-items:center;justify-content:space-between;flex:none;height:44px;padding-inline-start:16px}" +
    ".t{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}" +
    "iframe{display:block;width:100%;height:200px;border:0;flex:none;background:transparent}" +
    "button{all:unset;box-sizing:border-box;flex:none;width:44px;height:44px;display:grid;place-items:center;" +
    "cursor:pointer;color:#374151;border-radius:10px;font:400 26px/1 system-ui,sans-serif}" +
    "button:hover{background:#f3f4f6}button:focus-visible{outline:3px solid var(--foco,#1d4ed8);outline-offset:-5px}" +
    ".o{position:absolute;width:1px;height:1px;overflow:hidden;clip-path:inset(50%);white-space:nowrap}" +
    ".e{background:#111827;color:#b6bec9;outline-color:rgba(255,255,255,.16)}" +
    ".e button{color:#e5e7eb}.e button:hover{background:#1f2937}.e button:focus-visible{outline-color:var(--foco,#93c5fd)}";

  function texto(chave, valores) {
    return kTextos[chave].replace(/\{(\w+)\}/g, function (_, nome) { return String(valores[nome]); });
  }

  function avisar(chave, valores) { if (w.console) console.warn("NPS: " + texto(chave, valores || {})); }

  function disparar(nome, dados) {
    eventos[nome].slice().forEach(function (fn) {
      try { fn(dados); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function dadosDe(janela, extra) {
    var dados = { id: janela.id };
    if (janela.nota) dados.nota = janela.nota;
    if (janela.previa) dados.previa = true;
    for (var chave in extra) dados[chave] = extra[chave];
    return dados;
  }

  /* --- Options -------------------------------------------------------------------------------- */

  function lerOpcoes(opcoes) {
    var lidas = { posicao: "canto", elemento: null, cor: "", tema: "", idioma: "", previa: false, x: kMargem, y: kMargem };
    opcoes = opcoes || {};
    if (opcoes.posicao !== undefined) {
      if (opcoes.posicao === "canto" || opcoes.posicao === "canto-esquerdo") lidas.posicao = opcoes.posicao;
      else avisar("avisoPosicao", { valor: opcoes.posicao });
    }
    if (opcoes.deslocamento !== undefined) {
      var desl = opcoes.deslocamento || {};
      var valido = function (v) { return v === undefined || (typeof v === "number" && v >= 0 && v <= kDeslocamentoMaximo); };
      if (valido(desl.x) && valido(desl.y)) {
        if (desl.x !== undefined) lidas.x = desl.x;
        if (desl.y !== undefined) lidas.y = desl.y;
      } else {
        avisar("avisoDeslocamento");
      }
    }
    if (opcoes.elemento) {
      lidas.elemento = typeof opcoes.elemento === "string" ? d.querySelector(opcoes.elemento) : opcoes.elemento;
      if (!lidas.elemento || !lidas.elemento.appendChild) {
        avisar("avisoElemento", { valor: opcoes.elemento });
        lidas.elemento = null;
      }
    }
    if (opcoes.cor !== undefined) {
      if (/^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(opcoes.cor)) lidas.cor = opcoes.cor.toLowerCase();
      else avisar("avisoCor", { valor: opcoes.cor });
    }
    if (opcoes.tema !== undefined) {
      if (opcoes.tema === "claro" || opcoes.tema === "escuro" || opcoes.tema === "sistema") lidas.tema = opcoes.tema;
      else avisar("avisoTema", { valor: opcoes.tema });
    }
    if (opcoes.idioma !== undefined) {
      if (typeof opcoes.idioma === "string" && /^[a-z]{2,3}(-[a-z0-9]{1,8})*$/i.test(opcoes.idioma)) lidas.idioma = opcoes.idioma;
      else avisar("avisoIdioma", { valor: opcoes.idioma, usado: "pt-BR" });
    }
    lidas.previa = opcoes.previa === true;
    return lidas;
  }

  /* The theme the page declares: "claro", "escuro", or "sistema" when it offers both. A page
     that declares nothing is drawn light by the browser, so the survey is light too. */
  function temaDaPagina() {
    var meta = d.querySelector('meta[name="color-scheme"]');
    var declarado = (getComputedStyle(d.documentElement).colorScheme || "") + " " + (meta ? meta.content : "");
    var claro = /\blight\b/.test(declarado);
    var escuro = /\bdark\b/.test(declarado);
    if (claro && escuro) return "sistema";
    return escuro ? "escuro" : "claro";
  }

  /* --- Colour --------------------------------------------------------------------------------- */

  function contraste(a, b) {
    var lum = function (hex) {
      var h = hex.length === 4 ? hex.replace(/[0-9a-f]/gi, "$&$&") : hex;
      var canal = function (i) {
        var c = parseInt(h.substr(i, 2), 16) / 255;
        return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * canal(1) + 0.7152 * canal(3) + 0.0722 * canal(5);
    };
    var la = lum(a);
    var lb = lum(b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  /* --- Focus ---------------------------------------------------------------------------------- */

  /* Where the user is working: an element that takes typing, or another frame. */
  function ocupadoNaPagina() {
    var ativo = d.activeElement;
    while (ativo && ativo.shadowRoot && ativo.shadowRoot.activeElement) ativo = ativo.shadowRoot.activeElement;
    if (!ativo || ativo === d.body) return false;
    if (ativo.isContentEditable || ativo.tagName === "TEXTAREA" || ativo.tagName === "SELECT" || ativo.tagName === "IFRAME") return true;
    if (ativo.tagName !== "INPUT") return false;
    return !/^(button|submit|reset|checkbox|radio|range|color|file|image|hidden)$/.test(ativo.type);
  }

  /* Watches the keyboard from the call of pedir until the window opens: a user who typed
     meanwhile keeps the focus where it is. */
  function vigiarTeclado() {
    var vigia = { digitou: false };
    vigia.ouvir = function (e) { if (e.key !== "Tab" && e.key !== "Shift") vigia.digitou = true; };
    vigia.parar = function () { d.removeEventListener("keydown", vigia.ouvir, true); };
    d.addEventListener("keydown", vigia.ouvir, true);
    return vigia;
  }

  /* --- The window ----------------------------------------------------------------------------- */

  var kPopover = typeof HTMLElement !== "undefined" && HTMLElement.prototype.hasOwnProperty("popover");

  /* Host style sheets, even with !important, lose to these: the window cannot be hidden or
     displaced by a rule written for the page. */
  function fixar(elemento, propriedades) {
    for (var nome in propriedades) elemento.style.setProperty(nome, propriedades[nome], "important");
  }

  function alturaDaJanela() {
    return d.compatMode === "BackCompat" ? w.innerHeight : d.documentElement.clientHeight || w.innerHeight;
  }
  function larguraDaJanela() { return d.documentElement.clientWidth || w.innerWidth; }

  /* Places the window: its top edge where the tallest form (janela.reserva) fits above the
     bottom offset, chosen when it opens and kept until the page's viewport changes size. */
  function posicionar(janela) {
    if (janela.opcoes.elemento) return dimensionar(janela);
    var alto = alturaDaJanela();
    var largo = larguraDaJanela();
    var folha = largo < kLarguraDaFolha;
    var y = folha ? 0 : janela.opcoes.y;
    var x = janela.opcoes.x;
    var total = Math.min(janela.reserva + kCabecalho, alto - (folha ? kMargem : 2 * kMargem));
    janela.topo = Math.max(folha ? kMargem : kMargem, alto - y - total);
    janela.fundo = alto - y;
    var lado = janela.opcoes.posicao === "canto" ? "inset-inline-end" : "inset-inline-start";
    var outro = lado === "inset-inline-end" ? "inset-inline-start" : "inset-inline-end";
    /* The box's layout place is always the top of the viewport; its height on screen is given
       by a transform. The browser charges the page a layout shift for a box whose layout place
       moves, even one still transparent, never for a transform. */
    var estilo = { top: "0px", bottom: "auto", "max-width": "none", transform: "translateY(" + janela.topo + "px)" };
    if (folha) {
      estilo[lado] = "0px";
      estilo[outro] = "0px";
      estilo.width = "auto";
      estilo.height = (janela.fundo - janela.topo) + "px";
    } else {
      estilo[lado] = Math.min(x, Math.max(0, largo - kLargura)) + "px";
      estilo[outro] = "auto";
      estilo.width = Math.min(kLargura, largo - 2 * Math.min(x, kMargem)) + "px";
      estilo.height = "auto";
    }
    fixar(janela.caixa, estilo);
    janela.quadro.classList.toggle("f", folha);
    dimensionar(janela);
  }

  /* The frame as tall as the form, within the room below the window's top edge; a taller form
     scrolls inside the frame, under the header that keeps the close button in view. */
  function dimensionar(janela) {
    var altura = janela.altura;
    if (!janela.opcoes.elemento) altura = Math.min(altura, janela.fundo - janela.topo - kCabecalho);
    janela.frame.style.height = Math.max(0, Math.ceil(altura)) + "px";
  }

  function criarJanela(produto, id, opcoes, vigia) {
    var caixa = d.createElement("nps-pesquisa");
    caixa.setAttribute("data-nps", "");
    var sombra = caixa.attachShadow({ mode: "open" });
    var folha = new CSSStyleSheet();
    folha.replaceSync(kEstilo);
    sombra.adoptedStyleSheets = [folha];

    var tema = opcoes.tema || temaDaPagina();
    var escuro = tema === "escuro" || (tema === "sistema" && w.matchMedia("(prefers-color-scheme: dark)").matches);
    var quadro = d.createElement("div");
    quadro.className = "j p" + (opcoes.elemento ? " m" : "") + (escuro ? " e" : "");
    quadro.setAttribute("role", "dialog");
    quadro.setAttribute("aria-labelledby", "t");
    if (opcoes.cor && contraste(opcoes.cor, escuro ? "#111827" : "#ffffff") >= 3) quadro.style.setProperty("--foco", opcoes.cor);
    var cabecalho = d.createElement("div");
    cabecalho.className = "c";
    var titulo = d.createElement("span");
    titulo.className = "t";
    titulo.id = "t";
    titulo.textContent = opcoes.previa ? kTextos.tituloPrevia : kTextos.titulo;
    var botao = d.createElement("button");
    botao.type = "button";
    botao.setAttribute("aria-label", kTextos.fechar);
    botao.textContent = "\u00d7";
    cabecalho.append(titulo, botao);

    var frame = d.createElement("iframe");
    frame.title = opcoes.previa ? kTextos.tituloPrevia : kTextos.titulo;
    frame.style.colorScheme = tema === "sistema" ? "light dark" : (escuro ? "dark" : "light");
    var parametros = new URLSearchParams({ origem: location.origin });
    if (opcoes.cor) parametros.set("cor", opcoes.cor);
    if (tema !== "sistema") parametros.set("tema", tema);
    frame.src = servico + "/nps/" + encodeURIComponent(produto) + "/" +
      (opcoes.previa ? "previa" : encodeURIComponent(id)) + "/form" +
      (opcoes.idioma ? "?idioma=" + encodeURIComponent(opcoes.idioma) : "") + "#" + parametros;
    var regiao = d.createElement("div");
    regiao.className = "o";
    regiao.setAttribute("role", "status");
    quadro.append(cabecalho, frame);
    sombra.append(quadro, regiao);

    var janela = {
      id: id, previa: opcoes.previa, opcoes: opcoes, caixa: caixa, quadro: quadro, frame: frame, regiao: regiao,
      titulo: titulo, botao: botao, textos: kTextos,
      vigia: vigia, estado: "pendente", volta: null, nota: 0, ocupado: false, sobrePagina: false, sobreFormulario: false,
      altura: 200, reserva: 200, topo: 0, fundo: 0, tempo: 0, espera: 0
    };
    botao.addEventListener("click", function () { fechar(janela); });
    quadro.addEventListener("keydown", function (e) {
      if (e.key === "Escape") { e.preventDefault(); fechar(janela); }
    });
    /* The pointer over the window's own header is seen here; over the frame, only the form sees
       it and says so. Any pointer event of the page outside the window means it left both. */
    janela.ponteiro = function (e) {
      var dentro = e.composedPath().indexOf(caixa) >= 0;
      janela.sobrePagina = dentro;
      if (!dentro) janela.sobreFormulario = false;
    };
    d.addEventListener("pointerover", janela.ponteiro, true);
    return janela;
  }

  function montar(janela) {
    var caixa = janela.caixa;
    if (janela.opcoes.elemento) {
      fixar(caixa, { display: "block", position: "relative", width: "100%" });
      janela.opcoes.elemento.appendChild(caixa);
    } else {
      fixar(caixa, { all: "initial", display: "block", position: "fixed", margin: "0px", padding: "0px",
        border: "0px", background: "transparent", overflow: "visible", visibility: "visible", opacity: "1",
        transform: "none", "z-index": "2147483000", "box-sizing": "border-box" });
      if (kPopover) caixa.popover = "manual";
      (d.body || d.documentElement).appendChild(caixa);
      if (kPopover) caixa.showPopover();
      posicionar(janela);
    }
    /* Invisible and out of reach until ready, but rendered: a browser does not render a hidden
       frame of another site, and the form could never say it is ready. */
    caixa.inert = true;
  }

  function remover(janela) {
    if (atual === janela) atual = null;
    clearTimeout(janela.tempo);
    clearTimeout(janela.espera);
    janela.vigia.parar();
    w.removeEventListener("message", janela.ouvir);
    w.removeEventListener("resize", janela.redimensionar);
    d.removeEventListener("pointerover", janela.ponteiro, true);
    var tinhaFoco = d.activeElement === janela.caixa;
    janela.caixa.remove();
    var volta = janela.volta;
    if (tinhaFoco && volta && volta.isConnected && volta.focus) volta.focus();
  }

  /* Closes the window. One never shown goes quietly: the host heard nothing of it. */
  function fechar(janela) {
    if (!janela || atual !== janela) return;
    var aberta = janela.estado === "aberta";
    remover(janela);
    if (aberta) disparar("fechado", dadosDe(janela));
  }

  function desistir(janela, motivo) {
    if (atual !== janela) return;
    remover(janela);
    disparar("erro", dadosDe(janela, { motivo: motivo }));
  }

  /* On screen for real: in the top layer, not hidden by a style of the page, and inside the
     viewport (or, mounted, with a size). */
  function estaVisivel(janela) {
    var caixa = janela.caixa;
    if (!caixa.isConnected) return false;
    if (kPopover && !janela.opcoes.elemento && !caixa.matches(":popover-open")) return false;
    if (janela.quadro.checkVisibility && !janela.quadro.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    var r = janela.quadro.getBoundingClientRect();
    if (r.width < 100 || r.height < kCabecalho + 40) return false;
    if (janela.opcoes.elemento) return true;
    return r.top >= -1 && r.left >= -1 && r.bottom <= alturaDaJanela() + 1 && r.right <= larguraDaJanela() + 1;
  }

  /* Runs `fn` now, or once the page is visible again: a page in a background tab shows nothing
     and gives up on nothing, since the user could see neither. */
  function quandoVisivel(janela, fn) {
    if (d.visibilityState !== "hidden") return fn();
    var depois = function () {
      if (d.visibilityState === "hidden") return;
      d.removeEventListener("visibilitychange", depois);
      if (atual === janela) fn();
    };
    d.addEventListener("visibilitychange", depois);
  }

  function mostrar(janela) {
    if (janela.estado !== "pendente") return;
    clearTimeout(janela.espera);
    if (d.visibilityState === "hidden") return quandoVisivel(janela, function () { mostrar(janela); });
    posicionar(janela);
    janela.quadro.classList.remove("p");
    janela.caixa.inert = false;
    if (!estaVisivel(janela)) return desistir(janela, "janela_escondida");
    janela.estado = "aberta";
    janela.vigia.parar();
    if (janela.vigia.digitou || ocupadoNaPagina()) {
      janela.regiao.textContent = janela.textos.abriu;
    } else {
      janela.volta = d.activeElement;
      janela.frame.focus();
    }
    disparar("aberto", dadosDe(janela));
  }

  function agendarFechamento(janela) {
    clearTimeout(janela.tempo);
    janela.tempo = setTimeout(function () {
      if (atual !== janela || janela.ocupado) return;
      if (janela.sobrePagina || janela.sobreFormulario) agendarFechamento(janela);
      else fechar(janela);
    }, kFecharAposMs);
  }

  /* The form is in the language the host asked for, when the service has it, and tells which
     one it is in, its direction, and the window's own words in it: the window's header then
     speaks and reads as the form does (an Arabic survey has its close button on the left). */
  function traduzir(janela, m) {
    var pedido = janela.opcoes.idioma;
    if (pedido && typeof m.idioma === "string" &&
        m.idioma.split("-")[0].toLowerCase() !== pedido.split("-")[0].toLowerCase()) {
      avisar("avisoIdioma", { valor: pedido, usado: m.idioma });
    }
    if (typeof m.idioma === "string" && /^[a-z]{2,3}(-[a-z0-9]{1,8})*$/i.test(m.idioma)) janela.quadro.lang = m.idioma;
    janela.quadro.dir = m.dir === "rtl" ? "rtl" : "ltr";
    var t = m.textos;
    if (!t || typeof t !== "object") return;
    var textos = {};
    for (var chave in kTextos) textos[chave] = typeof t[chave] === "string" ? t[chave] : kTextos[chave];
    janela.textos = textos;
    var titulo = janela.previa ? textos.tituloPrevia : textos.titulo;
    janela.titulo.textContent = titulo;
    janela.frame.title = titulo;
    janela.botao.setAttribute("aria-label", textos.fechar);
  }

  function ouvirFormulario(janela) {
    janela.ouvir = function (e) {
      var m = e.data;
      if (e.origin !== servico || e.source !== janela.frame.contentWindow || !m || typeof m.nps !== "string") return;
      var nota = Number(m.nota) >= 1 && Number(m.nota) <= 10 ? Math.round(m.nota) : 0;
      var medida = function (v) { return typeof v === "number" && v > 0 && v < 1e4; };
      if (m.nps === "pronto" && medida(m.altura)) {
        traduzir(janela, m);
        janela.altura = m.altura;
        janela.reserva = medida(m.reserva) ? Math.max(m.reserva, m.altura) : m.altura;
        mostrar(janela);
      } else if (m.nps === "altura" && medida(m.altura)) {
        janela.altura = m.altura;
        dimensionar(janela);
      } else if (janela.estado !== "aberta") {
        return;
      } else if (m.nps === "salvo") {
        if (nota) janela.nota = nota;
        disparar("salvo", dadosDe(janela));
      } else if (m.nps === "finalizado") {
        if (nota) janela.nota = nota;
        janela.ocupado = !m.agradecido;
        janela.agradecida = Boolean(m.agradecido);
        disparar("finalizado", dadosDe(janela));
        if (m.agradecido) agendarFechamento(janela);
      } else if (m.nps === "interacao") {
        janela.ocupado = true;
      } else if (m.nps === "ponteiro") {
        janela.sobreFormulario = m.dentro === true;
      } else if (m.nps === "fechar") {
        fechar(janela);
      }
    };
    w.addEventListener("message", janela.ouvir);
  }

  function abrir(produto, id, opcoes, vigia) {
    var janela = prepararJanela(produto, id, opcoes, vigia);
    atual = janela;
    montar(janela);
  }

  /* A form still not ready when its time is up is not the form; in a background tab the frame
     does not draw, so its time starts again once the page is visible. */
  function desistirSePendente(janela) {
    if (janela.estado !== "pendente") return;
    if (d.visibilityState !== "hidden") return desistir(janela, "formulario_indisponivel");
    quandoVisivel(janela, function () {
      janela.espera = setTimeout(function () { desistirSePendente(janela); }, kEsperaAposCargaMs);
    });
  }

  function prepararJanela(produto, id, opcoes, vigia) {
    var janela = criarJanela(produto, id, opcoes, vigia);
    ouvirFormulario(janela);
    janela.redimensionar = function () { if (janela.estado === "aberta") posicionar(janela); };
    w.addEventListener("resize", janela.redimensionar);
    /* A page that loads but never says it is ready is not the form. */
    janela.frame.addEventListener("load", function () {
      if (janela.estado !== "pendente") return;
      /* A frame in a hidden place is not rendered, so its form could never say it is ready. */
      if (janela.caixa.checkVisibility && !janela.caixa.checkVisibility()) return desistir(janela, "janela_escondida");
      clearTimeout(janela.espera);
      janela.espera = setTimeout(function () { desistirSePendente(janela); }, kEsperaAposCargaMs);
    });
    janela.tempo = setTimeout(function () { desistirSePendente(janela); }, kEsperaMaximaMs);
    return janela;
  }

  /* --- The calls ------------------------------------------------------------------------------ */

  function pedir(dados, opcoes) {
    var vigia = vigiarTeclado();
    var lidas = lerOpcoes(opcoes);
    dados = dados || {};
    if (atual || pedindo) {
      vigia.parar();
      return Promise.resolve({ pode_abrir: false, motivo: "pesquisa_aberta" });
    }
    var produto = typeof dados.produto_nome === "string" ? dados.produto_nome.trim() : "";
    if (lidas.previa) {
      /* Nothing is asked of the service: no history is read and nothing is recorded. */
      if (!produto) {
        vigia.parar();
        return Promise.reject(new Error(kTextos.produtoInvalido));
      }
      abrir(produto, "previa", lidas, vigia);
      return Promise.resolve({ pode_abrir: true, id: "previa", previa: true });
    }
    var pedido = pedindo = { cancelado: false };
    return fetch(servico + "/api/nps/pedido", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(dados),
      credentials: "omit"
    }).then(function (r) {
      return r.text().then(function (corpoTexto) {
        var corpo = null;
        try { corpo = JSON.parse(corpoTexto); } catch (e) { /* not the service's JSON */ }
        if ((r.status === 400 || r.status === 403) && corpo && typeof corpo.error === "string") throw new Error(corpo.error);
        if (!r.ok || !corpo || typeof corpo.pode_abrir !== "boolean") {
          throw new Error(texto("inesperada", { status: r.status }));
        }
        pedindo = null;
        if (corpo.pode_abrir && typeof corpo.id === "string" && !pedido.cancelado) abrir(produto, corpo.id, lidas, vigia);
        else vigia.parar();
        return corpo;
      }, semConexao);
    }, semConexao).then(null, function (erro) {
      pedindo = null;
      vigia.parar();
      throw erro;
    });
  }

  function semConexao() {
    throw new Error(kTextos.semConexao);
  }

  var api = {
    pedir: pedir,
    /* Also keeps a survey still being asked for from opening. */
    fechar: function () {
      if (pedindo) pedindo.cancelado = true;
      fechar(atual);
    },
    on: function (nome, fn) {
      if (!eventos[nome] || typeof fn !== "function") return avisar("avisoEvento", { valor: nome });
      eventos[nome].push(fn);
    },
    off: function (nome, fn) {
      if (!eventos[nome]) return avisar("avisoEvento", { valor: nome });
      var i = eventos[nome].indexOf(fn);
      if (i >= 0) eventos[nome].splice(i, 1);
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
